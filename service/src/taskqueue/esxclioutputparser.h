#pragma once
// EsxcliOutputParser: turns the console output of an esxcli install command
// into a result code and an update result name, maps the exit status of a
// component executable to a result name, and names the components esxcli
// refused to downgrade. One parser lives inside each CInstall.
//
// Two shapes of output are known: a result block (a header such as
// "Installation Result", then "key: value" lines) and an error block (an
// error tag in brackets, then free text).
#include <QHash>
#include <QString>

class EsxcliOutputParser
{
public:
    // Result codes of a parse.
    enum Code {
        Finished = 0,          // update finished, no reboot required
        RebootRequired = 1,    // update finished or no-op, reboot required
        HostNotChanged = 2,    // nothing to do, no reboot required
        DowngradeRefused = 3,  // "[ComponentDowngradeError]"
        AcceptanceLevel = 6,   // dependency error about the host acceptance level
        NotRecognised = 7,     // anything else
        SignerNotTrusted = 100 // installation error: no trusted signer
    };
    // Output types `parse` knows: the console output of an install command.
    enum OutputType { InstallOutput = 0 };

    EsxcliOutputParser();

    // Clears the last parse (header, attributes, error text, parsed flag);
    // the code and name stay until the next parse or setResult.
    void reset();
    // 0 after parsing an install output (whatever it says: the outcome is in
    // the result); 1 and an ERROR line for any other output type.
    int parse(const QString &output, int outputType);
    // 1 when nothing was parsed since construction or the last reset;
    // otherwise 0 with the code and name of the last parse.
    int getResult(int *code, QString *resultName) const;
    // Stores `code` and the name it maps to as the result, and hands the name out.
    void setResult(int code, QString *resultName);
    // True, with the value, when the last parse named the components impacted
    // by a refused downgrade; the argument is left alone otherwise.
    bool getDowngradeImpactedComponents(QString *components) const;

private:
    void parseResultBlock();
    void parseErrorBlock();
    void interpretResultBlock();
    void logUnrecognised(const QString &error);

    QString m_consoleText;
    QString m_header;
    QHash<QString, int> m_headerKinds;
    QHash<QString, QString> m_attributes;
    QString m_errorText;
    qint32 m_resultCode = Finished;
    QString m_resultName;
    bool m_parsed = false;
};

// Channel security against the controller simulator: set-up of a secured
// channel (key agreement and log-in) by RSA and by ECDHE, and a 1 MiB BLOB
// read on a sealed channel. Targets: set-up <= 50 ms each, the read < 0.4 s.
// The same work on a plain channel (security disabled, same simulator) runs
// beside each figure, so the cost of the security layer itself shows. The
// library's fixed pauses while a device opens (2 x 100 ms) are skipped with
// the fake clock, and the simulator's journal is off.
#include "arosimprocess.h"
#include "blob/blob.h"
#include "channel/pask.h"
#include "commands/paskchannel.h"
#include "credentials/credentials.h"
#include "fakelibclock.h"
#include "security/pasksec_context.h"
#include "security/security.h"
#include "support/memory.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kRounds = 15;
const uint32_t kBlobBytes = 1u << 20;

// Median time of a forced reset (device open, key agreement, log-in); -1 on failure.
double setUp(bool secured, bool ecdhe)
{
    if (ecdhe)
        ::setenv("FORCE_ECDHE", "1", 1);
    else
        ::unsetenv("FORCE_ECDHE");
    paskseccore::Module().forceEcdhe = -1;
    if (secured)
        PaskClearSecurityDisabled();
    else
        PaskSetSecurityDisabled();
    HCHANNEL ch = nullptr;
    if (PaskCreate(&ch) != PASK_SUCCESS)
        return -1;
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer t;
        t.start();
        if (PaskReset(ch, 1) != PASK_SUCCESS) {
            PaskClose(ch);
            return -1;
        }
        times.push_back(vektest::elapsedMs(t));
    }
    PaskClose(ch);
    return vektest::median(times);
}

double blobRead(bool secured)
{
    if (secured)
        PaskClearSecurityDisabled();
    else
        PaskSetSecurityDisabled();
    PaskChannel holder(0);
    std::vector<uint8_t> data(kBlobBytes);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 13 + 5);
    const char *key = secured ? "sealed" : "plain";
    if (Aro::BLOB::Create(&holder, "tmp", key, nullptr, nullptr) != 0 ||
        Aro::BLOB::Write(&holder, "tmp", key, data.data(), kBlobBytes, nullptr, nullptr) != 0)
        return -1;
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        kivsrv::Buffer back;
        QElapsedTimer t;
        t.start();
        if (Aro::BLOB::Read(&holder, "tmp", key, &back, nullptr, nullptr) != 0 || back.size != kBlobBytes ||
            std::memcmp(back.data, data.data(), kBlobBytes) != 0)
            return -1;
        times.push_back(vektest::elapsedMs(t));
    }
    Aro::BLOB::Delete(&holder, "tmp", key, nullptr);
    holder.Close();
    return vektest::median(times);
}

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);

    vektest::ArosimProcess sim(vektest::benchSimulatorOptions(4));
    if (!vektest::startBenchSimulator(sim))
        return 1;
    vektest::FakeLibClock clock; // the open pauses only; the peer answers at once
    PaskInitialize(nullptr);
    if (!vektest::useSimulatorUser(sim, "bench", "bench-password")) {
        std::fprintf(stderr, "simulator user: %s\n", qPrintable(sim.stderrText()));
        return 1;
    }

    const double rsa = setUp(true, false);
    const double ecdhe = setUp(true, true);
    const double plainSetUp = setUp(false, false);
    // The read in state 3 for the plain channel: state 4 refuses plain commands.
    const double sealedRead = blobRead(true);
    sim.act(QStringLiteral("set"), QJsonObject{{"security", 3}});
    const double plainRead = blobRead(false);
    PaskTerminate();
    sim.stop();

    if (rsa < 0 || ecdhe < 0 || plainSetUp < 0 || sealedRead < 0 || plainRead < 0) {
        std::fprintf(stderr, "a step failed: rsa %.1f ecdhe %.1f plain %.1f read %.1f/%.1f\n", rsa, ecdhe,
                     plainSetUp, sealedRead, plainRead);
        return 1;
    }
    std::printf("Channel security against the simulator (High Security, user log-in), median\n");
    std::printf("  set-up of a plain channel (device open): %7.2f ms\n", plainSetUp);
    std::printf("  set-up with RSA key agreement + Login:     %7.1f ms (target <= 50 ms)%s, %.0fx the plain set-up\n",
                rsa, vektest::missedUnless(rsa <= 50), rsa / plainSetUp);
    std::printf("  set-up with ECDHE P-384 + Login:           %7.1f ms (target <= 50 ms)%s, %.0fx the plain set-up\n",
                ecdhe, vektest::missedUnless(ecdhe <= 50), ecdhe / plainSetUp);
    std::printf("  1 MiB BLOB read, plain channel:            %7.1f ms\n", plainRead);
    std::printf("  1 MiB BLOB read, sealed channel:           %7.1f ms (target < 400 ms)%s, %.2fx the plain read\n",
                sealedRead, vektest::missedUnless(sealedRead < 400), sealedRead / plainRead);
    std::printf("  no plain tool speaks the key agreement or seals packets; the nearest counterpart is the same\n"
                "  work on a plain channel (the crypto alone is in bench_libecdh and bench_libaesgcm, beside openssl)\n");
    return 0;
}

#pragma once
// Named constants of the update engine: the names its files carry in a
// staging directory, and the files the agent writes and reads beside them.
// Each block belongs to one part of the engine driver.

// ---- engine file names used by the security utility ----
// The two engine generations name their programs differently: the newer one
// (build number above 799) with "ruk_", the older one with "kivruk_".
namespace EngineFiles {
inline constexpr char kGatherLogs[] = "gatherlogs.sh";
inline constexpr char kNewerProgram[] = "x64/ruk_bin_x64";
inline constexpr char kOlderProgram[] = "x64/kivruk_bin_x64";
// The seven files the maker's hash lists cover, in the order they are hashed,
// separated by single blanks.
inline constexpr char kNewerHashedFiles[] = "gatherlogs.sh x64/kivoncfg x64/ruk_bin_x64 x64/ruk_service_x64 "
                                            "x64/ruk_drop_table_x64 x64/libkivoncfg64.so x64/ruk_migration_x64";
inline constexpr char kOlderHashedFiles[] = "gatherlogs.sh x64/kivoncfg x64/kivruk_bin_x64 x64/kivruk_service_x64 "
                                            "x64/kivruk_drop_table_x64 x64/libkivoncfg64.so x64/kivruk_migration_x64";
// Any engine build file, whatever its generation.
inline constexpr char kBuildFilePattern[] = "*ruk*_b*.txt";
// The signed lists a bundle brings, and their signature files.
inline constexpr char kAggregateList[] = "ruk_aggr_linux64.hash";
inline constexpr char kAggregateSignature[] = "ruk_aggr_linux64.compsig";
inline constexpr char kSingleHash[] = "ruk_linux64.hash";
inline constexpr char kSingleSignature[] = "ruk_linux64.compsig";
// The engine signing keys the agent carries: the newer in the
// SubjectPublicKeyInfo form, the older in the PKCS#1 form.
inline constexpr char kNewerSigningKey[] = "NEWARO5.pem";
inline constexpr char kOlderSigningKey[] = "ARO5.rsa";
// The list of components without signature that the agent carries.
inline constexpr char kUnsignedComponentsList[] = "zabUnsignedComponents.sha512";
// Working files written into the staging and key folders.
inline constexpr char kComputedSingleHash[] = "vek-ruk.hash";
inline constexpr char kOutputFile[] = "outfile.txt";
inline constexpr char kChecksigOutputFile[] = "outfile_rpm_checksig.txt";
inline constexpr char kSignerOutputFile[] = "outfile_rpm_check_signer.txt";
inline constexpr char kSignerSearchFile[] = "outfile_rpm_check_grep_signature.txt";
// The folder below the staging directory for a bundle's public keys.
inline constexpr char kKeysFolder[] = "keys";
// The record of the GPG keys the signer check trusts.
inline constexpr char kImportedKeysFile[] = "/opt/vek/.GPGimportkeys";
inline constexpr char kImportedKeysName[] = ".GPGimportkeys";
} // namespace EngineFiles

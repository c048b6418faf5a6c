#pragma once
// Result codes of the controller client library: 0 is success, failures are
// negative. The texts are what callers show next to a failed operation.

namespace kivsrv {

enum ResultCode : int {
    ResultOk = 0,
    ResultFailure = -1,
    ResultInvalidParameter = -2,
    ResultInvalidFormat = -3,
    ResultNotSupported = -4,
    ResultNoDriver = -5,
    ResultBadServerName = -6,
    ResultCannotConnect = -7,
    ResultAccessDenied = -8,
    ResultNeedCertificate = -9,
    ResultNeedSmartCard = -10,
    ResultNotConnected = -11,
    ResultHttpError = -12,
    ResultIoError = -13,
    ResultMissingParameter = -14,
    ResultConflictingOptions = -15,
    ResultInvalidData = -16,
    ResultInvalidSize = -17,
    ResultBufferTooSmall = -18,
    ResultInvalidAlgorithm = -19,
    ResultInvalidOperation = -20,
    ResultGcmTagMismatch = -21,
    ResultBadSignature = -22,
    ResultBadPassword = -23,
    ResultKeyMismatch = -24,
    ResultSelfSigned = -25,
    ResultDefaultCertificate = -26,
    ResultUntrustedChain = -27,
    ResultCertificateExpired = -28,
    ResultCertificateRevoked = -29,
    ResultTimedOut = -30,
    ResultCanceled = -31,
    ResultNoPrivateKey = -32,
    ResultNotFound = -33,
    ResultEndOfFile = -34,
};

// The text of a result code; "UNKNOWN" for anything outside the table.
const char *GetResultText(int code);

} // namespace kivsrv

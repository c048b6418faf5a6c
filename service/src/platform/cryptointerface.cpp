/*
 * Defines the interface's virtual destructor out of line, with default behaviour.
 */
#include "cryptointerface.h"

CCryptoInterface::~CCryptoInterface() = default;

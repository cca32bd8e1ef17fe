/*
 * Releases the calling thread's OpenSSL state, keeping that dependency out of the header.
 */
#include "crypto_worker.h"

#include <openssl/crypto.h>

namespace pelk {

WorkerJob::~WorkerJob() { OPENSSL_thread_stop(); }

}  // namespace pelk

// TLS library binding: OpenSSL 3 or 1.1 is loaded at run time
// with dlopen and every entry point is called through a table of pointers;
// the program never links libssl or libcrypto.
#pragma once

#include <cstddef>

#include "web/webd2/srv_skt.h"

struct tls_ctx; // a TLS context (server or client), owned by the binding

// ---------------------------------------------------------------- loading

// Loads and initialises the library: "libssl.so.3" (dependency
// "libcrypto.so.3"), else "libssl.so.1.1" ("libcrypto.so.1.1"). 0, or -1
// after logging. Idempotent: later calls return the first result until
// tls_cleanup.
int tls_load();
// The same with other file names: a null, empty or "default" name selects the
// default; deps is a comma-separated list loaded in order when needed.
int tls_load_names(const char *lib_name, const char *dep_names);
// 1 when the library is loaded, else 0.
int tls_loaded();
// Unloads everything (after every thread has ended); a later tls_load loads
// again.
void tls_cleanup();
// Frees the calling thread's library state; every ending thread calls it.
void tls_thread_cleanup();
// The library's version text ("" when not loaded).
const char *tls_version();

// ---------------------------------------------------------------- contexts

// A server context: TLS 1.2 at least, no passphrase prompts (an encrypted key
// fails to load). Null after logging.
tls_ctx *tls_setup_server_ctx();
// A client context: TLS 1.2 at least. With verify, the peer's certificate is
// checked against ca_file (PEM; only those certificates are trusted) or, when
// ca_file is null or empty, against the system's trust store, and its name
// against the host name given to tls_connect. Null after logging.
tls_ctx *tls_setup_client_ctx(int verify, const char *ca_file);
// Loads a PEM certificate chain: 0, -1 after logging, 1 when ctx or file is null.
int tls_ctx_set_cert_chain(tls_ctx *ctx, const char *file);
// Loads a PEM private key: 0, -1 after logging (an encrypted key is such a
// failure), 1 when ctx or file is null or the file holds no PEM private-key
// block (a certificate-only file), which is not an error.
int tls_ctx_set_private_key(tls_ctx *ctx, const char *file);
// After the key and the chain are loaded: 0 when the context has a
// certificate and a matching private key, else -1 after logging.
int tls_ctx_check_private_key(tls_ctx *ctx);
// Frees *ctx (null allowed) and clears the pointer.
void tls_ctx_free(tls_ctx **ctx);

// ---------------------------------------------------------------- connections

// The library writes to sockets with write(2): the process must ignore
// SIGPIPE (process entry does).
//
// Handshakes on skt->sd, which is switched to non-blocking mode. 0 done;
// 1 not finished: wait for readability (writability when skt->tls_want_write)
// and call the continue function; -1 failed (skt->tls is freed); -2 (accept
// only) the peer closed the connection during the handshake.
int tls_accept(tls_ctx *ctx, srv_skt *skt);
int tls_continue_accept(srv_skt *skt);
// host: the name (or IP address) expected in the server's certificate when
// the context verifies, and the SNI name (not for IP addresses). With
// verification on, a null or empty host fails.
int tls_connect(tls_ctx *ctx, srv_skt *skt, const char *host);
int tls_continue_connect(srv_skt *skt);

// Reads and writes: the byte count when positive (a write may be partial);
// 0: repeat after readability (writability when skt->tls_want_write); a write
// is repeated with the same unsent bytes, which may have moved; -2 the peer
// closed the connection; -1 any other error (logged at skt->err_level).
int tls_recv(srv_skt *skt, void *buf, int size);
int tls_send(srv_skt *skt, const void *buf, int size);
// Decrypted bytes waiting in the TLS layer.
int tls_pending(srv_skt *skt);
// Frees skt->tls (null allowed) and clears it; the socket stays open.
void tls_free(srv_skt *skt);

// ---------------------------------------------------------------- crypto

// Fills buf with cryptographically strong bytes: 1, or -1 after logging. Uses
// the library, else getrandom(2).
int tls_random_bytes(void *buf, size_t size);
// SHA-1 of data into digest (20 bytes); digest, or null after logging.
unsigned char *tls_SHA1(const void *data, size_t size, unsigned char *digest);

// Decodes a library error code by the layout of the library version
// (OpenSSL_version_num): library number and reason. Exposed for tests.
void tls_err_decode(unsigned long version, unsigned long code, int *lib, int *reason);

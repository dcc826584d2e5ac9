/*
 * Runs a loopback TLS server on its own thread and answers from a table of handlers keyed by path.
 * The constructor makes the keys, a self-signed CA and a server certificate signed by it, writes
 * the CA to a temporary folder, then binds and starts listening. GET and POST requests go through
 * one function, which records the request under a mutex and then calls the handler registered for
 * the path. Scripted responses are turned into such handlers. The destructor stops the server and
 * joins the thread before it deletes the folder.
 */
#include "support/https_server.hpp"

#include <sys/socket.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vantoria::test_support {
namespace {

namespace fs = std::filesystem;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context names issuer and subject because some values are computed from them: "hash" reads
// the subject's public key and "keyid" the issuer's key identifier. X509_add_ext stores a copy, so
// ext is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed: it becomes its own signer and is signed with
// its own key.
Cert make_cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  Cert cert(X509_new());
  check(cert != nullptr, "new");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past keeps a small clock difference from making the certificate not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // The subject name must be set by now, since a self-signed certificate copies its issuer name
  // from itself.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copies the issuer's subject key identifier and fails if there is none, so the CA must have
    // been given its own first.
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

}  // namespace

struct HttpsServer::Impl {
  fs::path dir;
  fs::path work;
  fs::path ca_path;
  Key ca_key, server_key;
  Cert ca_cert, server_cert;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  // Ends a scripted stall early, so that shutdown need not wait it out.
  std::atomic<bool> stopping{false};

  // Guards handlers, hits and targets, which server threads and the test's thread both use.
  mutable std::mutex mutex;
  std::map<std::string, Handler> handlers;
  std::map<std::string, int> hits;
  std::vector<std::string> targets;

  void serve(const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      std::lock_guard lock(mutex);
      // Counted before the lookup, so requests answered with 404 are included.
      hits[req.path]++;
      targets.push_back(req.target);
      auto it = handlers.find(req.path);
      // The handler is copied and called after the lock is released, so it may itself call hits()
      // or handle() without deadlock.
      if (it != handlers.end()) h = it->second;
    }
    if (h) {
      h(req, res);
    } else {
      res.status = 404;
      res.set_content("not found", "text/plain");
    }
  }
};

HttpsServer::HttpsServer() : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  std::string tmpl = (fs::temp_directory_path() / "vt-https-XXXXXX").string();
  check(mkdtemp(tmpl.data()) != nullptr, "temporary folder");
  d.dir = tmpl;
  d.work = d.dir / "work";
  fs::create_directories(d.work);

  d.ca_key.reset(EVP_EC_gen("P-256"));
  d.server_key.reset(EVP_EC_gen("P-256"));
  check(d.ca_key && d.server_key, "key");
  d.ca_cert = make_cert("Vantoria Test CA", d.ca_key.get(), nullptr, nullptr, 1, true);
  d.server_cert = make_cert("127.0.0.1", d.server_key.get(), d.ca_cert.get(), d.ca_key.get(), 2, false);

  d.ca_path = d.dir / "ca.pem";
  FILE* f = std::fopen(d.ca_path.c_str(), "w");
  check(f != nullptr, "CA file");
  PEM_write_X509(f, d.ca_cert.get());
  std::fclose(f);

  d.server = std::make_unique<httplib::SSLServer>(d.server_cert.get(), d.server_key.get());
  check(d.server->is_valid(), "server context");
  d.server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // The library's 5 s default cut slow clients on a loaded machine under the sanitizers: the
  // client then saw "Failed sending data to the peer".
  d.server->set_read_timeout(30, 0);
  d.server->set_write_timeout(30, 0);
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); };
  d.server->Get(".*", serve);
  d.server->Post(".*", serve);
  // Binding here, before the thread starts, means the port is known once the constructor returns.
  d.port = d.server->bind_to_any_port("127.0.0.1");
  check(d.port > 0, "bind");
  d.thread = std::thread([this] { impl_->server->listen_after_bind(); });
  while (!d.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
  // Set before stop() so that a stalled response gives up within about 10 ms and the join below is
  // not held up.
  impl_->stopping = true;
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::error_code ec;
  fs::remove_all(impl_->dir, ec);
}

int HttpsServer::port() const { return impl_->port; }
std::string HttpsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
const fs::path& HttpsServer::ca_bundle_path() const { return impl_->ca_path; }
const fs::path& HttpsServer::work_dir() const { return impl_->work; }

void HttpsServer::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[path] = std::move(handler);
}

// The handler keeps a pointer to the stopping flag, which stays valid because Impl owns both.
void HttpsServer::route(const std::string& path, ScriptedResponse r) {
  auto* stopping = &impl_->stopping;
  handle(path, [r = std::move(r), stopping](const httplib::Request&, httplib::Response& res) {
    res.status = r.status;
    for (auto& [k, v] : r.headers) res.set_header(k, v);
    if (!r.cut_after && r.stall.count() == 0) {
      res.set_content(r.body, r.content_type);
      return;
    }
    // Announces the full body size, whatever cut_after says. The provider runs after this handler
    // has returned, so it holds its own copy of the response.
    res.set_content_provider(r.body.size(), r.content_type,
                             [r, stopping](size_t offset, size_t, httplib::DataSink& sink) {
                               // With a 10-byte body and cut_after 4, the first call writes 4
                               // bytes and the second, at offset 4, returns false. A cut_after
                               // beyond the body sends it whole.
                               const size_t limit = r.cut_after ? std::min(*r.cut_after, r.body.size()) : r.body.size();
                               if (offset == 0 && r.stall.count() > 0) {
                                 auto until = std::chrono::steady_clock::now() + r.stall;
                                 while (!*stopping && std::chrono::steady_clock::now() < until)
                                   std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               }
                               if (offset >= limit) return false;  // closes the connection before the announced end
                               // Sends at most 64 KiB per call; the library calls again with the
                               // advanced offset.
                               size_t n = std::min<size_t>(limit - offset, 65536);
                               return sink.write(r.body.data() + offset, n);
                             });
  });
}

int HttpsServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->hits.find(path);
  // Looks up without inserting, so a path never requested reads as 0.
  return it == impl_->hits.end() ? 0 : it->second;
}

std::vector<std::string> HttpsServer::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

}  // namespace vantoria::test_support

/*
 * Wraps libsodium for passwords, session ids and form tokens. Hashing and checking a password both
 * start the library first, then hold one of four mutexes while Argon2id runs. The digests of a
 * session id are worked out anew at each call.
 */
#include "web/secrets.h"

#include <sodium.h>

#include <atomic>
#include <mutex>

namespace web {

namespace {

// sodium_bin2hex ends its text with a zero byte, so the buffer is one longer than the digits: 32
// bytes take 65, cut back to 64.
std::string hex(const unsigned char* bytes, std::size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, n);
  out.pop_back();
  return out;
}

// Argon2id takes 64 MB a hash: a few at a time, whatever the number of
// clients signing in at once.
std::mutex& hashing_slots(int i) {
  static std::mutex slots[4];
  return slots[i % 4];
}
std::atomic<unsigned> next_slot{0};

const std::string& dummy_hash() {
  static const std::string hash = hash_password("no such user: a hash to spend the same time on");
  return hash;
}

}  // namespace

bool secrets_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string hash_password(const std::string& password) {
  if (!secrets_ready()) return {};
  char out[crypto_pwhash_STRBYTES];
  std::lock_guard<std::mutex> slot(hashing_slots(static_cast<int>(next_slot++)));
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return {};
  return out;
}

bool password_matches(const std::string& hash, const std::string& password) {
  if (!secrets_ready()) return false;
  // The dummy's first use hashes it, which takes a slot itself, so it comes before the lock below:
  // one thread locking the same mutex twice could hang.
  const std::string& checked = hash.empty() ? dummy_hash() : hash;
  std::lock_guard<std::mutex> slot(hashing_slots(static_cast<int>(next_slot++)));
  const bool ok = crypto_pwhash_str_verify(checked.c_str(), password.data(), password.size()) == 0;
  // A match with the dummy hash still counts as no match.
  return ok && !hash.empty();
}

std::string new_session_id() {
  secrets_ready();
  unsigned char id[32];
  randombytes_buf(id, sizeof id);
  return hex(id, sizeof id);
}

bool looks_like_session_id(const std::string& id) {
  if (id.size() != 64) return false;
  for (const char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string session_key(const std::string& id) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(id.data()), id.size());
  return hex(digest, sizeof digest);
}

std::string form_token(const std::string& id) {
  static constexpr unsigned char kPurpose[] = "kadrun-web form token";
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, kPurpose, sizeof kPurpose - 1,
                     reinterpret_cast<const unsigned char*>(id.data()), id.size());
  return hex(digest, sizeof digest);
}

bool same_secret(const std::string& a, const std::string& b) {
  // sodium_memcmp reads the same length from both, so the sizes must agree first.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace web

// Passwords, session ids and the per-session form token (libsodium).
#pragma once

#include <string>

namespace web {

// Starts libsodium once; false when it cannot.
bool secrets_ready();

// An Argon2id hash string of `password` (salted); empty when out of memory.
std::string hash_password(const std::string& password);
// True when `password` matches `hash`.  With an empty `hash` (no such
// user) a hash is still checked, so both answers take the same time.
bool password_matches(const std::string& hash, const std::string& password);

// A new session id: 256 random bits as 64 hexadecimal digits.
std::string new_session_id();
// True for text that has the form of a session id.
bool looks_like_session_id(const std::string& id);
// What the database keeps of a session id: its SHA-256, in hexadecimal.
std::string session_key(const std::string& id);
// The token every form of the session carries: a keyed hash of the id,
// so it needs no storage and a leaked token gives the id away not.
std::string form_token(const std::string& id);
// Compares two texts in time independent of where they differ.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace web

// The desktop's secret store (the Secret Service on the session bus, through
// libsecret), for a login password the user asked to have remembered. Only
// a store that is running is used: none is started for us, and without one
// (or in a build without libsecret) nothing is remembered anywhere.
#pragma once

#include <string>

// A secret store is running on the session bus.
bool secret_store_available();
// Keeps the password for this server and login name in the store's default
// collection. False with a message when it could not be kept.
bool secret_store_save(const std::string& server, const std::string& login,
                       const std::string& password, std::string& error_text);
// The password kept for this server and login name; false when none is.
bool secret_store_find(const std::string& server, const std::string& login, std::string& password);
// Forgets the password kept for this server and login name, if any.
void secret_store_forget(const std::string& server, const std::string& login);

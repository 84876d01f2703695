/*
 * Keeps, finds and forgets one password for each pair of server and login through libsecret's
 * blocking calls, with password_schema naming the two attributes they match on.
 * secret_store_available asks the session bus whether a store is running; the other functions
 * don't ask by themselves, so that check is the caller's to make first. Built without libsecret,
 * the same four functions report that nothing is available, kept or found.
 */
#include "secret_store.h"

#ifdef KESTROVA_HAVE_LIBSECRET

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstring>

namespace {

// Saving, finding and forgetting must share this schema: libsecret matches its name along with the
// attributes, so changing either would leave passwords already kept out of reach. The entry with a
// null name ends the attribute list.
const SecretSchema* password_schema()
{
    static const SecretSchema schema = {"io.github.kestrova.Password",
                                        SECRET_SCHEMA_NONE,
                                        {{"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"login", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// Takes over the error and frees it, so the pointer is dead afterwards. Callers with no use for
// the text call it just for that.
std::string error_message(GError* e)
{
    std::string text = e && e->message ? e->message : "unknown error";
    if (e)
        g_error_free(e);
    return text;
}

} // namespace

bool secret_store_available()
{
    // Without an address GLib may try to find or launch a session bus by itself.
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address)
        return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        error_message(error);
        return false;
    }
    // Running now, not merely startable: starting one could ask the user
    // for a keyring password out of nowhere.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    // Let go before the reply is looked at, so that both ways out have released it.
    g_object_unref(bus);
    if (!reply) {
        error_message(error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned == TRUE;
}

bool secret_store_save(const std::string& server, const std::string& login,
                       const std::string& password, std::string& error_text)
{
    // Only for people looking through their keyring; lookups go by the attributes.
    std::string label = "Kestrova: " + login + " on " + server;
    GError* error = nullptr;
    // A password already kept under the same server and login is replaced. The closing nullptr
    // ends the list of attribute names and values.
    gboolean ok = secret_password_store_sync(
        password_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr,
        &error, "server", server.c_str(), "login", login.c_str(), nullptr);
    if (!ok) {
        error_text = "Can't keep the password in the keyring: " + error_message(error);
        return false;
    }
    return true;
}

bool secret_store_find(const std::string& server, const std::string& login, std::string& password)
{
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(password_schema(), nullptr, &error, "server",
                                               server.c_str(), "login", login.c_str(), nullptr);
    // Null without an error means that no password is kept, null with one that the lookup failed.
    // Both give false and leave `password` as it was.
    if (!found) {
        if (error)
            error_message(error);
        return false;
    }
    password.assign(found);
    secret_password_free(found); // wiped, then freed
    return true;
}

void secret_store_forget(const std::string& server, const std::string& login)
{
    GError* error = nullptr;
    // False without an error only means there was nothing to remove, so there is an error to free
    // only when one was set.
    if (!secret_password_clear_sync(password_schema(), nullptr, &error, "server", server.c_str(),
                                    "login", login.c_str(), nullptr) &&
        error)
        error_message(error);
}

#else // no libsecret in this build: nothing is ever remembered

bool secret_store_available()
{
    return false;
}

bool secret_store_save(const std::string&, const std::string&, const std::string&,
                       std::string& error_text)
{
    // Filled in so that a caller showing the reason has one in this build too.
    error_text = "This build keeps no passwords";
    return false;
}

bool secret_store_find(const std::string&, const std::string&, std::string&)
{
    return false;
}

void secret_store_forget(const std::string&, const std::string&) {}

#endif

// Runs one secret-store operation and prints its outcome on one line:
//   secret_probe read SERVICE ACCOUNT        -> found:<hex> | notFound | unavailable
//   secret_probe write SERVICE ACCOUNT HEX   -> ok | error
//   secret_probe remove SERVICE ACCOUNT      -> ok | error
//   secret_probe contains SERVICE ACCOUNT    -> yes | no | unavailable
// Built twice: with Velta's store, and (libsecret_probe) with libsecret, as earlier
// versions of Velta stored their keys.
#ifdef VELTA_PROBE_LIBSECRET
#include "libsecret_store.h"
using ProbedStore = velta::LibsecretStore;
#else
#include "platform/linux/dbus/secret_service_store.h"
using ProbedStore = velta::SecretServiceStore;
#endif

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    QTextStream out(stdout);
    ProbedStore store;
    if (args.size() == 4 && args[1] == QStringLiteral("read")) {
        velta::SecretRead r = store.read(args[2], args[3]);
        switch (r.status) {
        case velta::SecretRead::Status::found:
            out << "found:" << r.secret.toHex() << Qt::endl;
            break;
        case velta::SecretRead::Status::notFound:
            out << "notFound" << Qt::endl;
            break;
        case velta::SecretRead::Status::unavailable:
            out << "unavailable" << Qt::endl;
            break;
        }
        return 0;
    }
    if (args.size() == 4 && args[1] == QStringLiteral("contains")) {
        std::optional<bool> found = store.contains(args[2], args[3]);
        out << (!found ? "unavailable" : *found ? "yes" : "no") << Qt::endl;
        return 0;
    }
    if (args.size() == 4 && args[1] == QStringLiteral("remove")) {
        out << (store.remove(args[2], args[3]).ok ? "ok" : "error") << Qt::endl;
        return 0;
    }
    if (args.size() == 5 && args[1] == QStringLiteral("write")) {
        velta::SecretResult r = store.write(args[2], args[3], QByteArray::fromHex(args[4].toLatin1()));
        out << (r.ok ? "ok" : "error") << Qt::endl;
        return 0;
    }
    return 2;
}

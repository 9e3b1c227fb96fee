// velta-send: pairs with a computer by its code, sends it a file or a text, or lists the
// computers in reach. A thin front of PortalClient; it adds no behaviour of its own.

#include "portal/base64.h"
#include "portal/portal_addresses.h"
#include "portal/portal_client.h"
#include "portal/portal_error.h"
#include "portal/portal_service.h"
#include "velta_kit.h"
#include "velta_build_stamp.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace velta::portal;

namespace {

// The option names must match the keys the commands look up, which are stored without their
// dashes. Of the exit codes, 1 comes from fail() and 2 from sendCommand.
constexpr const char* usage =
    "Uso:\n"
    "  velta-send emparejar --codigo CÓDIGO --clave ARCHIVO [--a IP:PUERTO]...\n"
    "  velta-send enviar --clave ARCHIVO (--archivo RUTA | --texto TEXTO) [--nombre NOMBRE]\n"
    "             [--tipo file|photo|video|text] [--intentos N] [--a IP:PUERTO]...\n"
    "  velta-send buscar [--emparejado]\n"
    "  velta-send --help | --version\n"
    "Opciones comunes: --dispositivo NOMBRE, --espera SEGUNDOS (búsqueda, 3 por omisión).\n"
    "Sin --a, el equipo se busca en la red local y se usa el primero que aparece.\n"
    "La clave se guarda y se lee en un archivo (nunca en la línea de órdenes).\n"
    "El resultado sale por la salida estándar; el progreso y los errores, por la de errores.\n"
    "Códigos de salida: 0 hecho; 1 uso incorrecto, o un error antes de enviar (archivo,\n"
    "clave, red, búsqueda, emparejado); 2 el equipo no recibió el envío.\n";

// The command word and its options. A multimap because --a may be repeated: directEndpoints walks
// all its values, while get() returns a single one, or the fallback when the option is absent.
struct Options {
    std::string command;
    std::multimap<std::string, std::string> values;
    bool has(const std::string& key) const { return values.count(key) != 0; }
    std::string get(const std::string& key, std::string fallback = {}) const {
        const auto found = values.find(key);
        return found == values.end() ? fallback : found->second;
    }
};

// Exits at once without unwinding, so callers may take the line after it as reached only when
// their check passed. Destructors of their local variables do not run.
[[noreturn]] void fail(const std::string& message) {
    std::cerr << "velta-send: " << message << "\n";
    std::exit(1);
}

// Why a file operation failed, in the user's words: the system's own texts are English.
std::string reason(const std::error_code& code) {
    // The cases are errno numbers, so a code from another category, where the same number may mean
    // something else, must not be looked up here.
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        switch (code.value()) {
        case ENOENT: return "no existe";
        case EACCES:
        case EPERM: return "no hay permiso para leerlo";
        case EISDIR: return "es una carpeta";
        case ENOTDIR: return "una parte de la ruta no es una carpeta";
        case ENAMETOOLONG: return "la ruta es demasiado larga";
        case ELOOP: return "la ruta da vueltas entre enlaces";
        case ECONNREFUSED: return "el equipo rechazó la conexión";
        case ETIMEDOUT: return "el equipo no respondió a tiempo";
        case EHOSTUNREACH:
        case ENETUNREACH: return "el equipo no está al alcance";
        case ECONNRESET: return "el equipo cortó la conexión";
        case ENOSPC: return "no queda espacio";
        }
    }
    // Also the answer for an errno value without a case of its own: number 5 gives "error del
    // sistema 5".
    return "error del sistema " + std::to_string(code.value());
}

// A whole number in [low, high]; anything else ends the run with a message.
int wholeNumber(const std::string& option, const std::string& text, int low, int high) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so the end is compared too: "3s"
    // yields 3 but leaves the "s" and is refused. Empty text and a number too large for int come
    // back as errors.
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        fail("--" + option + " espera un número entero entre " + std::to_string(low) + " y " + std::to_string(high) +
             ", no «" + text + "».");
    }
    return value;
}

void printVersion() {
    std::string stamp = VELTA_BUILD_COMMIT;
    // The comma is added only when there is a commit before the date, and the parentheses below
    // only when at least one of the two is present.
    if (!std::string_view(VELTA_BUILD_DATE).empty()) stamp += std::string(stamp.empty() ? "" : ", ") + VELTA_BUILD_DATE;
    std::cout << "velta-send " << velta::VeltaKit::version;
    if (!stamp.empty()) std::cout << " (" << stamp << ")";
    std::cout << "\n";
}

// Goes over the arguments twice. Help and version are looked for first, at any position, so they
// work even when the command is missing or the other options are wrong. The second pass then
// collects the options that follow the command. Mistakes end the run here, so the caller gets
// options that are complete in form, though not yet checked in meaning.
Options parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            std::exit(0);
        }
        if (arg == "--version" || arg == "-V") {
            printVersion();
            std::exit(0);
        }
    }
    if (argc < 2) fail(std::string("falta la orden.\n") + usage);
    Options options;
    options.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!arg.starts_with("--")) fail("argumento inesperado: " + arg);
        const std::string key = arg.substr(2);
        // The one option without a value. It is stored with an empty one so that has() finds it,
        // and the argument after it is left for the next round.
        if (key == "emparejado") {
            options.values.emplace(key, "");
            continue;
        }
        if (i + 1 >= argc) fail("falta el valor de " + arg);
        // The next argument is taken whatever it starts with, so "--texto --hola" sends the text
        // "--hola".
        options.values.emplace(key, argv[++i]);
    }
    return options;
}

std::vector<PortalEndpoint> directEndpoints(const Options& options) {
    std::vector<PortalEndpoint> endpoints;
    const auto [from, to] = options.values.equal_range("a");
    for (auto it = from; it != to; ++it) {
        const std::string& text = it->second;
        // The last colon splits off the port, so colons within the host part stay with it. Without
        // a colon there is no port, and the run ends rather than skip the entry.
        const std::size_t colon = text.rfind(':');
        const auto port = colon == std::string::npos ? std::nullopt : PortalAddresses::parsePort(text.substr(colon + 1));
        if (!port) fail("dirección no válida (IP:PUERTO): " + text);
        endpoints.push_back(PortalEndpoint{PortalEndpoint::HostPort{text.substr(0, colon), *port}});
    }
    return endpoints;
}

// The default of 3 passes through the same check as a given value.
double waitSeconds(const Options& options) {
    return wholeNumber("espera", options.get("espera", "3"), 1, 600);
}

// Everything in reach after `seconds`, or as soon as one service with its TXT record shows up
// when `first` is set.
std::vector<PortalBrowseResult> browseFor(std::string_view type, double seconds, bool first) {
    // The callback below uses these three by reference. The browser is declared after them so that
    // it is destroyed first and cannot call into variables already gone.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<PortalBrowseResult> latest;
    std::unique_ptr<PortalBrowser> browser;
    try {
        browser = PortalClient::browse(type, [&](const std::vector<PortalBrowseResult>& results) {
            const std::lock_guard guard(lock);
            latest = results;
            changed.notify_all();
        });
    } catch (const std::exception&) {
        fail("no se pudo buscar en la red local (¿está en marcha avahi-daemon?).");
    }
    std::unique_lock guard(lock);
    // Without `first` the predicate stays false, so the full time passes however many services
    // turn up. With it, each callback wakes the wait to look again; the predicate is also tested
    // before sleeping, so results that came in before this point count.
    changed.wait_for(guard, std::chrono::duration<double>(seconds), [&] {
        if (!first) return false;
        for (const auto& result : latest) {
            if (result.txt) return true;
        }
        return false;
    });
    // Copied while the lock is held, since callbacks may replace `latest` until the browser is
    // gone. The lock is released before the browser is destroyed: if its destructor waits for a
    // running callback, that callback must still be able to take the lock.
    auto results = latest;
    guard.unlock();
    browser.reset();
    return results;
}

// Addresses given with --a win, and then no search takes place. Otherwise the first result with a
// TXT record is used; those without one are passed over, matching the condition on which browseFor
// ends early.
std::vector<PortalEndpoint> endpointsFor(const Options& options, std::string_view type) {
    auto endpoints = directEndpoints(options);
    if (!endpoints.empty()) return endpoints;
    for (const auto& result : browseFor(type, waitSeconds(options), true)) {
        if (!result.txt) continue;
        // Goes to the error output because the standard output is kept for the result.
        std::cerr << "Equipo encontrado: " << result.service.name << "\n";
        return PortalAddresses::endpoints(result);
    }
    fail("no se encontró ningún equipo en la red local.");
}

// Runs a coroutine to its end on the calling thread. The io_context is its own, and run() returns
// once no work is left on it, by which time the completion handler has set either the error or the
// result.
template <class T>
T runTask(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        // On failure the value handed over is no result, so it is not kept.
        if (!e) result = std::move(value);
    });
    io.run();
    // Thrown again from here so that the callers' catch blocks see it as if the task had been an
    // ordinary call.
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

// Stores the key as one line of Base64, the form readKey expects. O_NOFOLLOW refuses a path whose
// last part is a symbolic link, so the key does not end up in the file such a link points to.
void writeKey(const std::string& path, const std::string& base64) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail("no se pudo guardar la clave en " + path);
    // An existing file keeps its old mode through O_TRUNC: the key is for us alone.
    if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        fail("no se pudo proteger el archivo de la clave " + path);
    }
    const std::string line = base64 + "\n";
    // A short write, as on a disk that fills up, counts as a failure just like -1.
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written) fail("no se pudo guardar la clave en " + path);
}

// Each check has its own message, and a missing file, the usual case before pairing, gets a hint
// on what to do. stat follows links, so the mode checked is that of the file the key is read from.
Bytes readKey(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        const std::error_code code(errno, std::system_category());
        if (code.value() == ENOENT) {
            fail("no existe el archivo de la clave " + path + "; empareja antes con «velta-send emparejar».");
        }
        fail("no se puede leer el archivo de la clave " + path + ": " + reason(code) + ".");
    }
    if (S_ISDIR(status.st_mode)) fail("la clave " + path + " es una carpeta, no un archivo.");
    // Any permission for group or others is refused: 0644 & 077 leaves 044, while 0600 leaves 0.
    if ((status.st_mode & 077) != 0) {
        fail("otros usuarios pueden leer la clave de " + path + "; protégela con «chmod 600 " + path + "».");
    }
    std::ifstream in(path);
    if (!in) fail("no se puede leer el archivo de la clave " + path + ".");
    std::string text;
    std::getline(in, text);
    const auto key = Base64::decode(text);
    // Only the first line was read, without its newline. It must decode to exactly 32 bytes, the
    // length pairCommand also demands before it stores a key.
    if (!key || key->size() != 32) fail("el archivo " + path + " no contiene una clave válida.");
    return *key;
}

// Finds the pairing listener, trades the code for the key and stores it. Failures on the way leave
// as exceptions and end in main with exit code 1.
int pairCommand(const Options& options) {
    if (!options.has("codigo") || !options.has("clave")) fail(std::string("faltan --codigo o --clave.\n") + usage);
    const PortalClient client(options.get("dispositivo", "velta-send"));
    const auto endpoints = endpointsFor(options, PortalService::pairing);
    const PortalPairGrant grant = runTask(client.pair(endpoints, options.get("codigo")));
    // Checked before writeKey opens the file, because opening empties it: an unusable grant leaves
    // an earlier key as it was.
    if (!Base64::decode(grant.key) || Base64::decode(grant.key)->size() != 32) fail("el equipo envió una clave no válida.");
    writeKey(options.get("clave"), grant.key);
    std::cout << "Emparejado con " << grant.mac << ". Clave guardada en " << options.get("clave") << ".\n";
    return 0;
}

// Checks the options, the key and the file before it looks for the computer, so local mistakes
// show up without waiting for a search. A text is first written to a temporary file, and from
// there on both kinds of item take the same path.
int sendCommand(const Options& options) {
    // The two has() results are equal when both options are given or neither is; exactly one is
    // wanted.
    if (!options.has("clave") || options.has("archivo") == options.has("texto")) {
        fail(std::string("hacen falta --clave y --archivo o --texto.\n") + usage);
    }
    const Bytes key = readKey(options.get("clave"));
    std::optional<PortalKind> kind = portalKind(options.get("tipo", options.has("texto") ? "text" : "file"));
    if (!kind) fail("tipo no válido: " + options.get("tipo"));

    std::filesystem::path file = options.get("archivo");
    if (options.has("archivo")) {
        // Opening shows that the file can be read, which a look at its mode would not settle. A
        // folder also opens for reading, so fstat then lets only regular files through. The
        // descriptor is closed again because the client is given the path.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail("no se puede enviar " + file.string() + ": " + reason({errno, std::system_category()}) + ".");
        struct stat status {};
        const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
        ::close(fd);
        if (!regular) fail("no se puede enviar " + file.string() + ": no es un archivo normal.");
    }
    const int tries = wholeNumber("intentos", options.get("intentos", "3"), 1, 100);
    std::string scratch;
    if (options.has("texto")) {
        scratch = (std::filesystem::temp_directory_path() / "velta-send-XXXXXX").string();
        // mkstemp replaces the X's in place, so afterwards `scratch` holds the real path. A
        // non-empty `scratch` is also what tells the end of this function that there is a file to
        // remove.
        const int fd = ::mkstemp(scratch.data());
        if (fd < 0) fail("no se pudo preparar el texto.");
        const std::string text = options.get("texto");
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        if (!written) fail("no se pudo preparar el texto.");
        file = scratch;
    }
    // Stays empty for a file sent without --nombre. A text gets a fixed name instead, as that of
    // its temporary file would say nothing to the receiver.
    std::optional<std::string> name;
    if (options.has("nombre")) name = options.get("nombre");
    else if (options.has("texto")) name = "Texto";

    const PortalClient client(options.get("dispositivo", "velta-send"));
    const auto endpoints = endpointsFor(options, PortalService::transfer);
    int status = 0;
    // These errors are caught here and not left to main, which would exit with 1: the 2 tells a
    // script that the sending itself failed.
    try {
        const PortalResult result = runTask(client.send(PortalClient::Item(file, name, *kind), endpoints, key,
                                                        PortalTransition::ink,
                                                        tries,
                                                        [](double fraction) {
                                                            // The carriage return lets each percentage overwrite
                                                            // the last, and the width of three keeps them
                                                            // aligned: 0.5 prints " 50 %", 1 prints "100 %".
                                                            std::fprintf(stderr, "\r%3.0f %%", fraction * 100);
                                                        }));
        std::cerr << "\n";
        std::cout << result.message << "\n";
    } catch (const PortalError& error) {
        std::cerr << "\nvelta-send: " << error.errorDescription() << "\n";
        status = 2;
    } catch (const std::system_error& error) {
        std::cerr << "\nvelta-send: el envío falló: " << reason(error.code()) << ".\n";
        status = 2;
    }
    // Reached after success and after either caught error; the file has to exist until send has
    // finished with it.
    if (!scratch.empty()) ::unlink(scratch.c_str());
    return status;
}

// Waits the full time, as later services count too. Each line holds the name and then, separated
// by tabs, the TXT entries; a service whose record is not there is listed by name alone. Finding
// nothing prints nothing and still returns 0.
int browseCommand(const Options& options) {
    const std::string_view type = options.has("emparejado") ? PortalService::pairing : PortalService::transfer;
    for (const auto& result : browseFor(type, waitSeconds(options), false)) {
        std::cout << result.service.name;
        if (result.txt) {
            for (const auto& [key, value] : *result.txt) std::cout << "\t" << key << "=" << value;
        }
        std::cout << "\n";
    }
    return 0;
}

} // namespace

// Sets the environment before a command can start a search; the final 0 keeps a value the user has
// already set. Options are parsed outside the try block because parse reports its own mistakes
// through fail().
int main(int argc, char** argv) {
    // The DNS-SD compatibility layer would warn about itself on every run.
    ::setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    const Options options = parse(argc, argv);
    try {
        if (options.command == "emparejar") return pairCommand(options);
        if (options.command == "enviar") return sendCommand(options);
        if (options.command == "buscar") return browseCommand(options);
    } catch (const PortalError& error) {
        fail(error.errorDescription());
    } catch (const std::filesystem::filesystem_error& error) {
        // Must stand before the std::system_error it derives from, or the path would be lost from
        // the message.
        fail(error.path1().string() + ": " + reason(error.code()) + ".");
    } catch (const std::system_error& error) {
        fail(reason(error.code()) + ".");
    } catch (const std::exception& error) {
        // Only our own messages are Spanish; say what failed rather than echo an English one.
        fail(std::string("error inesperado (") + error.what() + ").");
    }
    // Reached only when no command matched, since the catch blocks end in fail().
    fail(std::string("orden desconocida: ") + options.command + "\n" + usage);
}

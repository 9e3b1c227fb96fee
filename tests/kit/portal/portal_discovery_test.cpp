#include "portal/portal_discovery.h"

#include "portal/base64.h"
#include "portal/portal_client.h"
#include "portal/portal_server.h"
#include "portal/portal_service.h"
#include "portal_test_support.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>

#include <fstream>
#include <functional>
#include <sched.h>
#include <sys/mount.h>
#include <thread>

using namespace velta::portal;
using namespace velta::portal::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const Bytes transferKey(32, 0x6B);

std::string capture(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t count = 0;
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
        ::pclose(pipe);
    }
    return output;
}

// A host of our own: this test process moves into new network and mount namespaces (only
// loopback, nothing reaches the real network) and starts a system bus and a DNS-SD daemon
// there that use loopback only. Tests run one per process, so nothing leaks to other tests.
void writeBusConfig(const fs::path& folder) {
    std::ofstream(folder / "system.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                             "<busconfig><type>system</type>\n"
                                          << "<listen>unix:path=" << (folder / "system_bus").string() << "</listen>\n"
                                          << "<auth>EXTERNAL</auth>\n"
                                             "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                                             "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy>\n"
                                             "</busconfig>\n";
}

// Never a real interface: only the loopback or a veth of the test's own.
void writeAvahiConfig(const fs::path& folder, const std::string& interface) {
    std::ofstream(folder / "avahi-daemon.conf") << "[server]\nallow-interfaces=" << interface
                                                << "\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
                                                   "ratelimit-burst=1000\n[wide-area]\nenable-wide-area=no\n"
                                                   "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
}

// A host of our own: this test process moves into new network and mount namespaces (only
// loopback, nothing reaches the real network) and starts a system bus and a DNS-SD daemon
// there. Tests run one per process, so nothing leaks to other tests.
class DnsSdHost {
public:
    // Empty when it worked, else why it could not be set up. `prepare` runs before the
    // daemons start, inside the namespaces.
    std::string setUp(const fs::path& folder, const std::string& interface = "lo",
                      const std::function<std::string()>& prepare = {}) {
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return "cannot create network namespaces here";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make mounts private";
        // The daemon keeps its pid file and socket at a fixed place: give it a private one.
        fs::create_directories("/run/avahi-daemon");
        if (::mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, "mode=0755") != 0) return "cannot mount a tmpfs";
        if (std::system("ip link set lo up") != 0) return "cannot bring loopback up";
        if (std::system("command -v avahi-daemon >/dev/null && command -v dbus-daemon >/dev/null") != 0) {
            return "avahi-daemon or dbus-daemon is not installed";
        }
        if (prepare) {
            if (std::string why = prepare(); !why.empty()) return why;
        }
        writeBusConfig(folder);
        // The daemons go with the test process, however it ends.
        m_bus = std::make_unique<ChildProcess>(std::vector<std::string>{
            "setpriv", "--pdeathsig", "TERM", "--", "dbus-daemon", "--config-file=" + (folder / "system.conf").string(),
            "--nofork", "--print-address"});
        const std::string address = m_bus->waitForLine("unix:");
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        ::setenv("AVAHI_COMPAT_NOWARN", "1", 1);

        writeAvahiConfig(folder, interface);
        m_avahi = std::make_unique<ChildProcess>(std::vector<std::string>{
            "setpriv", "--pdeathsig", "TERM", "--", "avahi-daemon", "-f", (folder / "avahi-daemon.conf").string(), "--no-drop-root", "--no-chroot",
            "--no-rlimits"});
        try {
            m_avahi->waitForLine("Server startup complete", 15s);
        } catch (const std::exception& error) {
            return std::string("avahi-daemon did not start: ") + error.what();
        }
        return {};
    }

private:
    std::unique_ptr<ChildProcess> m_bus;
    std::unique_ptr<ChildProcess> m_avahi;
};

fs::path privateFolder() {
    std::string pattern = (fs::temp_directory_path() / "velta-dnssd-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern;
}

TEST(PortalDiscovery, PublishesTheRecordAndVeltaSendFindsTheServer) {
    const fs::path root = privateFolder();
    DnsSdHost host;
    if (const std::string why = host.setUp(root); !why.empty()) GTEST_SKIP() << "DNS-SD test skipped: " << why;

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    auto server = PortalServer::create(io.get_executor(), transferKey, root / "recibidos", "Equipo de pruebas");
    std::vector<PortalDelivery> deliveries;
    std::mutex lock;
    server->setOnDelivery([&](const PortalDelivery& delivery) {
        const std::lock_guard guardLock(lock);
        deliveries.push_back(delivery);
    });
    asio::co_spawn(io, server->start(true), asio::use_future).get();
    const std::string port = std::to_string(*server->port());

    // The TXT record as any DNS-SD browser sees it.
    std::string browsed;
    for (int i = 0; i < 50 && browsed.find("\"port=" + port + "\"") == std::string::npos; ++i) {
        browsed = capture("avahi-browse -rpt _velta-portal._tcp 2>/dev/null");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(browsed.find("Equipo\\032de\\032pruebas"), std::string::npos) << browsed; // avahi-browse escapes spaces
    EXPECT_NE(browsed.find("\"port=" + port + "\""), std::string::npos) << browsed;
    // Only loopback in this namespace, which is never published: "ip" is present and empty.
    EXPECT_NE(browsed.find("\"ip=\""), std::string::npos) << browsed;

    // velta-send browses, resolves the service itself and delivers.
    std::ofstream(root / "clave") << Base64::encode(transferKey) << "\n";
    fs::permissions(root / "clave", fs::perms::owner_read | fs::perms::owner_write); // velta-send refuses others'
    std::ofstream(root / "hola.txt") << "hola desde otro equipo";
    const std::string output = capture(std::string(VELTA_SEND) + " enviar --clave " + (root / "clave").string() +
                                       " --archivo " + (root / "hola.txt").string() + " --espera 10 2>&1");
    EXPECT_NE(output.find("Guardado en Descargas › Velta Portal"), std::string::npos) << output;
    {
        const std::lock_guard guardLock(lock);
        ASSERT_EQ(deliveries.size(), 1u);
        EXPECT_EQ(std::get<PortalDelivery::File>(deliveries[0].value).url, root / "recibidos" / "hola.txt");
    }

    // The pairing window is published while it is open, and velta-send pairs through it.
    asio::co_spawn(io, server->openPairing("246810", 60, true), asio::use_future).get();
    const std::string pairingPort = std::to_string(*server->pairingPort());
    std::string pairing;
    for (int i = 0; i < 50 && pairing.find("\"port=" + pairingPort + "\"") == std::string::npos; ++i) {
        pairing = capture("avahi-browse -rpt _velta-pair._tcp 2>/dev/null");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(pairing.find("\"port=" + pairingPort + "\""), std::string::npos) << pairing;
    const std::string paired = capture(std::string(VELTA_SEND) + " emparejar --codigo 246810 --clave " +
                                       (root / "clave-nueva").string() + " --dispositivo 'Teléfono de Ana' --espera 10 2>&1");
    EXPECT_NE(paired.find("Emparejado con Equipo de pruebas"), std::string::npos) << paired;
    std::ifstream keyFile(root / "clave-nueva");
    std::string keyText;
    std::getline(keyFile, keyText);
    EXPECT_EQ(Base64::decode(keyText), transferKey);

    // An address change republishes the record: a new address shows up in "ip".
    ASSERT_EQ(std::system("ip link add vtest0 type veth peer name vtest1 && ip addr add 10.77.0.1/24 dev vtest0 && "
                          "ip link set vtest0 up && ip link set vtest1 up"), 0);
    for (int i = 0; i < 50 && browsed.find("ip=10.77.0.1") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        browsed = capture("avahi-browse -rpt _velta-portal._tcp 2>/dev/null");
    }
    EXPECT_NE(browsed.find("\"ip=10.77.0.1\""), std::string::npos) << browsed;

    // A browser sees the whole set on each change, down to the empty set when it goes.
    std::mutex seenLock;
    std::vector<std::vector<PortalBrowseResult>> seen;
    auto browser = PortalClient::browse(PortalService::transfer, [&](const std::vector<PortalBrowseResult>& results) {
        const std::lock_guard guardLock(seenLock);
        seen.push_back(results);
    });
    auto lastSeen = [&]() -> std::optional<std::vector<PortalBrowseResult>> {
        const std::lock_guard guardLock(seenLock);
        if (seen.empty()) return std::nullopt;
        return seen.back();
    };
    for (int i = 0; i < 100; ++i) {
        const auto last = lastSeen();
        if (last && last->size() == 1 && (*last)[0].txt) break;
        std::this_thread::sleep_for(50ms);
    }
    const auto found = lastSeen();
    ASSERT_TRUE(found && found->size() == 1 && (*found)[0].txt);
    EXPECT_EQ((*found)[0].service.name, "Equipo de pruebas");
    EXPECT_EQ((*found)[0].txt->at("port"), port);

    server->stop();
    for (int i = 0; i < 100 && !lastSeen()->empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(lastSeen()->empty());
    browser.reset();

    guard.reset();
    thread.join();
    server.reset();
    fs::remove_all(root);
}

// A DNS-SD service name holds 63 bytes: a longer computer name is cut at a character
// boundary, and the daemon publishes it rather than refusing.
TEST(PortalDiscovery, ALongComputerNameIsPublishedShortened) {
    std::string longName;
    while (longName.size() < 70) longName += "Mañana ";
    const std::string shortened = PortalAdvertisement::serviceName(longName);
    EXPECT_LE(shortened.size(), PortalAdvertisement::maxServiceName);
    EXPECT_GE(shortened.size(), PortalAdvertisement::maxServiceName - 1);
    EXPECT_EQ(longName.compare(0, shortened.size(), shortened), 0);
    EXPECT_NE(static_cast<unsigned char>(longName[shortened.size()]) & 0xC0, 0x80u) << "never half a character";
    EXPECT_EQ(PortalAdvertisement::serviceName("Equipo"), "Equipo");

    const fs::path root = privateFolder();
    DnsSdHost host;
    if (const std::string why = host.setUp(root); !why.empty()) GTEST_SKIP() << "DNS-SD test skipped: " << why;
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    auto server = PortalServer::create(io.get_executor(), transferKey, root / "recibidos", longName);
    EXPECT_NO_THROW(asio::co_spawn(io, server->start(true), asio::use_future).get());
    std::string browsed;
    for (int i = 0; i < 50 && browsed.find("Ma") == std::string::npos; ++i) {
        browsed = capture("avahi-browse -rpt _velta-portal._tcp 2>/dev/null");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(browsed.find("_velta-portal._tcp"), std::string::npos) << browsed;
    server->stop();
    guard.reset();
    thread.join();
    server.reset();
    fs::remove_all(root);
}

// Two hosts: the server here, velta-send in a second network namespace, joined by a veth
// pair; each side has its own bus and DNS-SD daemon on its end of the pair.
TEST(PortalDiscovery, VeltaSendInAnotherNamespaceSendsToTheServer) {
    const fs::path root = privateFolder();
    const fs::path peer = root / "peer";
    fs::create_directories(peer);
    writeBusConfig(peer);
    writeAvahiConfig(peer, "vb");
    std::ofstream(peer / "clave") << Base64::encode(transferKey) << "\n";
    fs::permissions(peer / "clave", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(peer / "hola.txt") << "de un equipo a otro";
    const std::string p = peer.string();
    std::ofstream(peer / "peer.sh")
        << "set -e\necho listo\n"
           "for i in $(seq 200); do ip link show vb >/dev/null 2>&1 && break; sleep 0.05; done\n"
           "ip link set lo up\nip addr add 10.88.0.2/24 dev vb\nip link set vb up\n"
           "mount -t tmpfs tmpfs /run/avahi-daemon\n"
           "setpriv --pdeathsig TERM -- dbus-daemon --config-file=" << p
        << "/system.conf --nofork --print-address=3 3>" << p << "/addr &\nbpid=$!\n"
           "for i in $(seq 100); do [ -s " << p << "/addr ] && break; sleep 0.05; done\n"
           "export DBUS_SYSTEM_BUS_ADDRESS=$(head -n1 " << p << "/addr) AVAHI_COMPAT_NOWARN=1\n"
           "setpriv --pdeathsig TERM -- avahi-daemon -f " << p
        << "/avahi-daemon.conf --no-drop-root --no-chroot --no-rlimits >" << p << "/avahi.log 2>&1 &\napid=$!\n"
           "for i in $(seq 150); do grep -q 'Server startup complete' " << p << "/avahi.log && break; sleep 0.1; done\n"
           "echo salida: $(" << VELTA_SEND << " enviar --clave " << p << "/clave --archivo " << p
        << "/hola.txt --espera 15 --intentos 2 2>/dev/null || true)\n"
           "kill $apid $bpid\n";

    std::unique_ptr<ChildProcess> other;
    DnsSdHost host;
    const std::string why = host.setUp(root, "va", [&]() -> std::string {
        try {
            other = std::make_unique<ChildProcess>(std::vector<std::string>{
                "setpriv", "--pdeathsig", "TERM", "--", "unshare", "--net", "--mount", "--propagation", "private", "sh", (peer / "peer.sh").string()});
            other->waitForLine("listo");
        } catch (const std::exception& error) {
            return std::string("cannot start a second namespace: ") + error.what();
        }
        const std::string link = "ip link add va type veth peer name vb netns " + std::to_string(other->pid()) +
                                 " && ip addr add 10.88.0.1/24 dev va && ip link set va up";
        if (std::system(link.c_str()) != 0) return "cannot join the namespaces with a veth pair";
        return {};
    });
    if (!why.empty()) GTEST_SKIP() << "two-host test skipped: " << why;

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    auto server = PortalServer::create(io.get_executor(), transferKey, root / "recibidos", "Equipo lejano");
    asio::co_spawn(io, server->start(true), asio::use_future).get();

    const std::string output = other->waitForLine("salida:", 40s);
    EXPECT_NE(output.find("Guardado en Descargas › Velta Portal"), std::string::npos) << output;
    std::ifstream in(root / "recibidos" / "hola.txt");
    std::string received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(received, "de un equipo a otro");

    other->wait();
    server->stop();
    guard.reset();
    thread.join();
    server.reset();
    fs::remove_all(root);
}

} // namespace

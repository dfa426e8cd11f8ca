#include "messageserver/admin/ServeCommand.h"

#include "messageserver/admin/NoticeCommands.h"
#include "messageserver/admin/ProofCommands.h"
#include "messageserver/admin/StopSignals.h"
#include "messageserver/core/MessageServer.h"
#include "messageserver/log/ServerLog.h"

#include <QCoreApplication>

#include <malloc.h>

namespace msgserver {

using namespace CommandLine;

namespace {

// The server's options from the command's; a usage error for any that is off.
ServeOptions readOptions(const QCommandLineParser& p)
{
    ServeOptions options;
    if (p.isSet(QStringLiteral("bind")) && !options.bind.setAddress(p.value(QStringLiteral("bind"))))
        throw UsageError(QStringLiteral("--bind needs an IP address"));
    for (const QString& n : p.values(QStringLiteral("community"))) {
        bool ok = false;
        const int community = n.toInt(&ok);
        if (!ok || community < 0 || community > 999)
            throw UsageError(QStringLiteral("--community must be a whole number from 0 to 999"));
        options.communities << community;
    }
    if (p.isSet(QStringLiteral("login-timeout")))
        options.limits.loginTimeoutMs = integerOption(p, QStringLiteral("login-timeout"), 1, 3600) * 1000;
    if (p.isSet(QStringLiteral("frame-timeout")))
        options.limits.partialFrameTimeoutMs =
            integerOption(p, QStringLiteral("frame-timeout"), 1, 3600) * 1000;
    if (p.isSet(QStringLiteral("idle-timeout")))
        options.limits.idleTimeoutMs = integerOption(p, QStringLiteral("idle-timeout"), 1, 24 * 3600) * 1000;
    if (p.isSet(QStringLiteral("send-timeout")))
        options.limits.sendTimeoutMs = integerOption(p, QStringLiteral("send-timeout"), 1, 3600) * 1000;
    if (p.isSet(QStringLiteral("max-pending")))
        options.maxPending = integerOption(p, QStringLiteral("max-pending"), 1, 1000000);
    if (p.isSet(QStringLiteral("max-pending-per-address")))
        options.maxPendingPerAddress =
            integerOption(p, QStringLiteral("max-pending-per-address"), 1, 1000000);
    if (p.isSet(QStringLiteral("max-clients")))
        options.maxClients = integerOption(p, QStringLiteral("max-clients"), 1, 10000000);
    if (p.isSet(QStringLiteral("max-clients-per-address")))
        options.maxClientsPerAddress =
            integerOption(p, QStringLiteral("max-clients-per-address"), 1, 10000000);
    if (p.isSet(QStringLiteral("threads")))
        options.readThreads = integerOption(p, QStringLiteral("threads"), 1, 256);
    for (const QString& text : p.values(QStringLiteral("proxy-from"))) {
        const std::optional<AddressRange> range = AddressRange::parse(text);
        if (!range)
            throw UsageError(
                QStringLiteral("--proxy-from needs an IP address or a range such as 10.0.0.0/24, "
                               "not '%1'")
                    .arg(text));
        options.proxyFrom << *range;
    }
    options.tlsCertificate = p.value(QStringLiteral("tls-cert"));
    options.tlsKey = p.value(QStringLiteral("tls-key"));
    options.insecurePlain = p.isSet(QStringLiteral("insecure-plain"));
    if (p.isSet(QStringLiteral("tls-cert")) != p.isSet(QStringLiteral("tls-key")) ||
        (p.isSet(QStringLiteral("tls-cert")) &&
         (options.tlsCertificate.isEmpty() || options.tlsKey.isEmpty())))
        throw UsageError(QStringLiteral("--tls-cert FILE and --tls-key FILE go together"));
    if (options.insecurePlain && p.isSet(QStringLiteral("tls-cert")))
        throw UsageError(QStringLiteral("--insecure-plain and --tls-cert exclude each other"));
    options.notices = NoticeCommands::serveSettings(p);
    return options;
}

// The writer and the workers allocate and free a batch's worth of memory
// at a time. By default glibc hands the freed top of a thread's arena back
// to the kernel as soon as it passes 128 KiB, and each such return
// (madvise) stops the other cores to flush their address caches: a sixth of
// the writer's time under a load of journal entries. Blocks up to 4 MiB (a
// document's pieces among them) now come from the arenas, and an arena
// keeps up to 16 MiB freed for reuse.
void keepFreedMemoryForReuse()
{
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
}

int commandServe(const QCommandLineParser& p)
{
    const ServeOptions options = readOptions(p);
    keepFreedMemoryForReuse();
    // Qt's own warnings (its database drivers') are lines of the log too.
    routeQtMessagesToLog();
    if (!p.isSet(QStringLiteral("no-journal-chain")))
        ProofCommands::keyPath(p); // a missing --key is refused before anything is opened
    MessageServer server(p.value(QStringLiteral("db")), options);
    server.start();
    // The key is opened once the server's own checks have passed. Nothing is
    // served before the event loop runs: no entry misses its receipt.
    server.writes().setNotary(ProofCommands::notaryForServe(p, p.value(QStringLiteral("db"))));
    StopSignals stopSignals;
    return QCoreApplication::exec();
}

} // namespace

Command serveCommand(const QCommandLineOption& db)
{
    return {
        QStringLiteral("serve"),
        QStringLiteral("Serve the communities on ports 9000 + N"),
        {db, option("bind", "Address to listen on (default 127.0.0.1).", "address"),
         option("community", "Serve only this community; repeatable.", "n"),
         option("login-timeout", "Seconds a new connection has to sign in (default 30).", "s"),
         option("frame-timeout", "Seconds a peer has to finish a message (default 30).", "s"),
         option("idle-timeout", "Seconds a signed-in connection may stay silent (default 14400).", "s"),
         option("send-timeout", "Seconds a peer may leave its answers untaken (default 60).", "s"),
         option("max-pending", "Most connections signing in at once (default 1024).", "n"),
         option("max-pending-per-address", "Most connections signing in from one address (default 64).", "n"),
         option("max-clients", "Most signed-in connections (default: the file limit less 1088).", "n"),
         option("max-clients-per-address", "Most signed-in connections from one address (default 1024).",
                "n"),
         option("threads", "Worker threads for reads (default: the cores, at least 2).", "n"),
         option("proxy-from",
                "A load balancer (address or range) whose connections begin with a PROXY header; "
                "repeatable.",
                "address"),
         option("tls-cert", "Serve TLS with this PEM certificate (its chain may follow it).", "file"),
         option("tls-key", "The certificate's private key, PEM, unencrypted.", "file"),
         option("insecure-plain", "Serve clear text beyond loopback (a trusted private network only).")},
        commandServe};
}

} // namespace msgserver

/*
 * Runs nginx as a single foreground process serving a root folder on two free ports of one
 * address, clear text and TLS 1.3, and fetches files from it with curl. Its configuration, pid,
 * error log and temporary paths all live in a private temporary folder. The constructor finds the
 * ports, writes the configuration, starts nginx and polls both ports. Failures are kept as text
 * rather than thrown. fetch reports curl's own total time and the processor time of ended children
 * measured around the call.
 */
#include "NginxPeer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <vector>

namespace bench {

namespace {

// The processor time of the children that have ended, in milliseconds.
double childrenCpuMs()
{
    // getrusage here counts only children that have ended and been waited for.
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    // Seconds become milliseconds by ×1000 and microseconds by /1000: 1 s and 250000 µs give 1000
    // + 250 = 1250 ms.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

} // namespace

QList<quint16> freePorts(const QString& address, int count)
{
    // All held at once, so that no two are the same.
    std::vector<std::unique_ptr<QTcpServer>> probes;
    QList<quint16> ports;
    for (int i = 0; i < count; ++i) {
        // Port 0 lets the system pick a port. The probes close when `probes` goes out of scope at
        // return, releasing their ports.
        probes.push_back(std::make_unique<QTcpServer>());
        // Any listen failure yields an empty list, so callers check the size.
        if (!probes.back()->listen(QHostAddress(address), 0))
            return {};
        ports << probes.back()->serverPort();
    }
    return ports;
}

NginxPeer::NginxPeer(const QString& address, const QString& root, const QString& certificate,
                     const QString& key)
    : m_address(address), m_certificate(certificate)
{
    const QList<quint16> ports = freePorts(address, 2);
    if (ports.size() != 2) {
        m_failure = QStringLiteral("no free port on %1").arg(address);
        return;
    }
    m_plainPort = ports[0];
    m_tlsPort = ports[1];
    // nginx reads this file at launch through -c, so it must exist before start.
    writeConfiguration(root, certificate, key);
    // A benchmark that dies must not leave nginx holding the ports.
    m_nginx.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_nginx.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // -p makes the temporary folder the prefix, and -e sends even startup errors to a log there.
    m_nginx.start(QStringLiteral("nginx"), {QStringLiteral("-p"), m_dir.path(), QStringLiteral("-e"),
                                            m_dir.filePath(QStringLiteral("error.log")), QStringLiteral("-c"),
                                            m_dir.filePath(QStringLiteral("nginx.conf"))});
    if (!m_nginx.waitForStarted()) {
        m_failure = QStringLiteral("nginx does not start (Debian's nginx-light): ") + m_nginx.errorString();
        return;
    }
    // waitForStarted only means the program launched; binding the ports is checked separately.
    if (!waitUntilListening()) {
        QFile log(m_dir.filePath(QStringLiteral("error.log")));
        log.open(QIODevice::ReadOnly);
        // The error log usually says why nginx did not bind, such as a bad certificate path.
        m_failure = QStringLiteral("nginx does not listen: ") + QString::fromUtf8(log.readAll()).trimmed();
    }
}

NginxPeer::~NginxPeer()
{
    m_nginx.kill();
    // Waits up to 5 s so the killed process is reaped.
    m_nginx.waitForFinished(5000);
}

// One process that serves, as nginx's own worker would: no master, no
// daemon, nothing written outside its folder.
void NginxPeer::writeConfiguration(const QString& root, const QString& certificate, const QString& key) const
{
    const QString dir = m_dir.path();
    QString temporary;
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        temporary += QStringLiteral("    %1_temp_path %2/%1;\n").arg(QLatin1String(kind), dir);
    const QString configuration =
        QStringLiteral("daemon off;\nmaster_process off;\nworker_processes 1;\npid %1/nginx.pid;\n"
                       "events { worker_connections 64; }\n"
                       "http {\n"
                       "    access_log off;\n"
                       "    sendfile on;\n"
                       "    tcp_nopush on;\n"
                       "    default_type application/pdf;\n"
                       "%2"
                       "    server {\n"
                       "        listen %3:%4;\n"
                       "        listen %3:%5 ssl;\n"
                       "        ssl_protocols TLSv1.3;\n"
                       "        ssl_certificate %6;\n"
                       "        ssl_certificate_key %7;\n"
                       "        root %8;\n"
                       "    }\n"
                       "}\n")
            .arg(dir, temporary, m_address)
            .arg(m_plainPort)
            .arg(m_tlsPort)
            .arg(certificate, key, root);
    QFile file(m_dir.filePath(QStringLiteral("nginx.conf")));
    file.open(QIODevice::WriteOnly);
    file.write(configuration.toUtf8());
}

bool NginxPeer::waitUntilListening()
{
    QElapsedTimer clock;
    clock.start();
    // Both ports share one 10 s deadline from this clock, and each connect attempt waits up to 1
    // s.
    for (quint16 port : {m_plainPort, m_tlsPort}) {
        for (;;) {
            QTcpSocket probe;
            probe.connectToHost(m_address, port);
            if (probe.waitForConnected(1000))
                break;
            // Stops early if nginx has exited, since it will never listen.
            if (m_nginx.state() != QProcess::Running || clock.elapsed() > 10000)
                return false;
            QThread::msleep(10);
        }
    }
    return true;
}

NginxPeer::Fetch NginxPeer::fetch(const QString& name, const QString& target, bool tls) const
{
    // Removed first so a file from an earlier fetch cannot pass for this one's output.
    QFile::remove(target);
    const QString url = QStringLiteral("%1://%2:%3/%4")
                            .arg(tls ? QStringLiteral("https") : QStringLiteral("http"), m_address)
                            .arg(tls ? m_tlsPort : m_plainPort)
                            .arg(name);
    // --fail turns HTTP errors into a non-zero exit. --write-out prints the total time in seconds
    // on stdout.
    QStringList arguments{QStringLiteral("--silent"),
                          QStringLiteral("--show-error"),
                          QStringLiteral("--fail"),
                          QStringLiteral("--output"),
                          target,
                          QStringLiteral("--write-out"),
                          QStringLiteral("%{time_total}")};
    if (tls)
        arguments << QStringLiteral("--tlsv1.3") << QStringLiteral("--cacert") << m_certificate;
    // Curl is the only child that ends meanwhile: the children's time grows by its own.
    const double before = childrenCpuMs();
    QProcess curl;
    curl.setProcessChannelMode(QProcess::SeparateChannels);
    curl.start(QStringLiteral("curl"), arguments << url);
    Fetch result;
    // On a timeout, crash or error exit, the result keeps ms -1 and curlCpuMs 0.
    if (!curl.waitForFinished(120000) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
        std::fprintf(stderr, "curl %s: %s\n", qPrintable(url), curl.readAllStandardError().constData());
        return result;
    }
    // curl has been waited for by now, so its time is in RUSAGE_CHILDREN.
    result.curlCpuMs = childrenCpuMs() - before;
    bool ok = false;
    // For example, "0.412" becomes 412 ms; unparsable output leaves ms at -1.
    const double seconds = curl.readAllStandardOutput().trimmed().toDouble(&ok);
    if (ok)
        result.ms = seconds * 1000;
    return result;
}

} // namespace bench

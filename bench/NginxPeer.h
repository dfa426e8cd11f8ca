#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace bench {

// The web server a user would serve the same file with, and the client they
// would fetch it with: nginx on a loopback address of ours, on two free
// ports (clear text, and TLS 1.3 with the certificate given), sending files
// with sendfile; curl saving what it fetches to a file.
class NginxPeer {
public:
    NginxPeer(const QString& address, const QString& root, const QString& certificate, const QString& key);
    ~NginxPeer();
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;

    // Empty once nginx listens on both ports; else what went wrong.
    QString failure() const { return m_failure; }

    struct Fetch {
        double ms = -1;       // curl's own time, from its connecting to the last byte written; -1: failed
        double curlCpuMs = 0; // curl's processor time
    };
    // `curl -o target` of the root's file `name`.
    Fetch fetch(const QString& name, const QString& target, bool tls) const;
    qint64 processId() const { return m_nginx.processId(); }

private:
    void writeConfiguration(const QString& root, const QString& certificate, const QString& key) const;
    bool waitUntilListening();

    QString m_address;
    QString m_certificate;
    quint16 m_plainPort = 0;
    quint16 m_tlsPort = 0;
    QTemporaryDir m_dir;
    QProcess m_nginx;
    QString m_failure;
};

// `count` TCP ports that no one holds on `address` now; none when there are not.
QList<quint16> freePorts(const QString& address, int count);

} // namespace bench

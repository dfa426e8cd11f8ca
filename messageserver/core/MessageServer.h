#pragma once

#include "messageserver/core/ClientConnection.h"
#include "messageserver/core/LoginThrottle.h"
#include "messageserver/core/NoticeSender.h"
#include "messageserver/core/PendingPool.h"
#include "messageserver/core/ReadPool.h"
#include "messageserver/core/ServerMethods.h"
#include "messageserver/core/WriteQueue.h"
#include "messageserver/network/Listener.h"
#include "messageserver/network/ServerTls.h"
#include "messageserver/storage/Database.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QTcpServer>
#include <memory>
#include <optional>

namespace msgserver {

struct ServeOptions {
    QHostAddress bind = QHostAddress::LocalHost;
    // Empty: every community in the database, those added while the server
    // runs included.
    QList<int> communities;
    ConnectionLimits limits;
    // Connections that have not signed in, in all and from one address.
    int maxPending = 1024;
    int maxPendingPerAddress = 64;
    // Signed-in connections; 0 for all: as many as the file limit allows.
    int maxClients = 0;
    int maxClientsPerAddress = 1024;
    // Worker threads for reads; 0: as many as cores, at least two.
    int readThreads = 0;
    // TLS from these PEM files; without them only a loopback address is
    // served, unless clear text is asked for beyond it.
    QString tlsCertificate;
    QString tlsKey;
    bool insecurePlain = false;
    // Balancers whose connections begin with a PROXY header naming the client.
    QList<AddressRange> proxyFrom;
    // E-mail notices through a relay; none are sent without one.
    std::optional<NoticeSettings> notices;
};

// Listens on port 9000 + N for each community N and serves each connection
// the community of the port it came in on; a community added to the database
// is served within seconds. The connections live on this object's thread;
// storage and password checks run on pools (docs/server.md, "Inside the
// server").
class MessageServer : public QObject {
    Q_OBJECT
public:
    static constexpr int BasePort = 9000;
    static constexpr int ReservedFiles = 64; // for the database, logs and listeners
    static constexpr int CommunityCheckMs = 2000;

    MessageServer(const QString& databasePath, const ServeOptions& options, QObject* parent = nullptr);
    ~MessageServer() override;

    // Starts listening; throws remote::Error when a port cannot be bound, or
    // when the certificate cannot serve or clear text is not allowed.
    void start();

    // The cap on signed-in connections in force.
    int maxClients() const { return m_maxClients; }
    WriteQueue& writes() { return *m_writes; }

private:
    void prepareTls();
    Admission admission();
    ProxyTrust proxyTrust();
    // Starts listening on the community's port; throws remote::Error.
    void listen(int community);
    void checkCommunities();
    void serveCommunities(const QList<int>& wanted);
    void accept(QTcpServer* listener, int community);
    // A place among the connections signing in for a newcomer from `client`
    // (null: not known yet), another giving way if need be; else why not.
    std::optional<QString> makeRoom(const QHostAddress& client);
    void admit(QTcpSocket* socket, int community);
    void giveWay(quint64 id);
    void beginHandshake(TlsSession* tls, ClientConnection* connection, bool quiet);
    void deliver(quint64 id, Outcome outcome);
    void signedIn(ClientConnection* connection, bool seated);
    void finished(ClientConnection* connection);
    // A place among the signed-in connections, taken before a session is
    // written or continued; false over a cap.
    bool takeSeat(const QString& address);
    void giveSeatBack(const QString& address);
    void logRefusal(const QString& address, const QString& why);

    QString m_databasePath;
    ServeOptions m_options;
    int m_maxClients = 0;
    std::unique_ptr<ReadPool> m_reads;
    std::unique_ptr<WriteQueue> m_writes;
    std::unique_ptr<NoticeSender> m_notices;
    LoginThrottle m_throttle;
    std::unique_ptr<ServerMethods> m_methods;
    std::optional<ServerTls> m_tls;
    QHash<int, Listener*> m_listeners; // by community
    bool m_checkingCommunities = false;
    QHash<quint64, ClientConnection*> m_connections;
    quint64 m_nextId = 1;
    PendingPool m_pending;
    QSet<quint64> m_seated; // connections holding a place among the signed-in
    int m_clients = 0;
    QHash<QString, int> m_clientsPerAddress;
};

// Raises the process's limit of open files to its hard limit; returns it.
qint64 raiseFileLimit();

} // namespace msgserver

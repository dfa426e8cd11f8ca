#pragma once

#include "remote/KeepAlive.h"
#include "remote/TlsPolicy.h"
#include "wire/Protocol.h"
#include "wire/RowStream.h"

#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QIODevice;
class QTcpSocket;

namespace remote {

// Text parameters of a connection, found by name without regard to case.
class ConnectionParams {
public:
    QString value(const QString& name) const;
    void setValue(const QString& name, const QString& value);

private:
    QList<QPair<QString, QString>> m_items;
};

// What the user reads when the server's answer breaks the protocol.
QString invalidAnswerText();

// The one connection to the message server. It opens lazily on the first
// call, running the before-connect hook first; every call blocks until the
// answer is in. A signed-in session survives a lost connection: the next
// opening presents the session token and the server continues the session.
// The connection speaks TLS when its policy says so; a session opened inside
// TLS is never presented in clear text.
class Connection {
public:
    static constexpr int ConnectTimeoutMs = 15000;
    // No byte at all for this long while an answer is due ends the call.
    static constexpr int InactivityTimeoutMs = 60000;
    static constexpr qint64 ReadAheadBytes = qint64(1) << 20;
    // Over TLS, records are decrypted from the read-ahead as they are read:
    // a quarter of it keeps the bytes in the processor's cache between the
    // network's copy and the decryption, at as few wake-ups.
    static constexpr qint64 TlsReadAheadBytes = qint64(256) << 10;
    // The room for an answer's frames is kept from one frame to the next up
    // to this size (a document's chunks), so that each does not cost fresh
    // memory.
    static constexpr qsizetype KeptPayloadBytes = qsizetype(1) << 20;

    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ConnectionParams& params() { return m_params; }
    const ConnectionParams& params() const { return m_params; }

    void setBeforeConnect(std::function<void()> hook) { m_beforeConnect = std::move(hook); }
    // How a session came to this connection.
    enum class SessionStart { SignedIn, Continued };
    // Runs once the answer to the request that signed in, or that continued
    // the session on a new connection, is in: on the open connection, before
    // that request returns (the client's witness of the journal). It must not
    // throw; whatever it does to the connection, the next request opens it
    // again when it has to.
    void setAfterSignIn(std::function<void(SessionStart)> hook) { m_afterSignIn = std::move(hook); }
    // Runs before each call and fetch, once the connection is open (what a
    // request given up on came to is asked there). What it throws ends the
    // request; the requests it makes itself do not run it again.
    void setBeforeRequest(std::function<void()> hook) { m_beforeRequest = std::move(hook); }

    // How the next opening protects the connection; the before-connect hook
    // may set it.
    void setTlsPolicy(const TlsPolicy& policy) { m_tlsPolicy = policy; }

    // True while a socket to the server is open. Setting false closes it in an
    // orderly way, which ends the session on the server (with no session,
    // the socket is simply closed); closing a closed connection does nothing.
    bool connected() const;
    void setConnected(bool connected);

    // The host and port of the open socket.
    QString connectedHost() const { return m_openHost; }
    QString connectedPort() const { return m_openPort; }
    // Whether the open socket speaks TLS.
    bool connectedEncrypted() const { return connected() && m_openEncrypted; }

    // Calls a server method; throws remote::Error on failure.
    protocol::CallResult call(const protocol::Call& call);

    // Fetches every row of a provider into a sink, as the rows arrive; throws
    // remote::Error on failure, after which the sink's rows are to be dropped.
    void fetch(const QString& provider, protocol::RowSink& sink);
    // The same, collected in memory: for small answers.
    protocol::RowSet fetch(const QString& provider);

    // Keeps the session alive with a short round trip, opening the connection
    // when it is closed. Waits at most `timeoutMs` for each step; throws
    // ConnectionError when the server cannot be reached, ServerError with
    // ErrorCode::SessionEnded when the session is over.
    void ping(int timeoutMs);

    // Whether a session is signed in on this connection (or will be continued
    // at its next opening).
    bool hasSession() const { return !m_sessionToken.isEmpty(); }
    // What another connection needs to continue this session (a keep-alive
    // of its own): the before-connect hook runs first, as for an opening, so
    // that the settings of the moment apply. Throws as the hook does, and
    // ConnectionError for a port that is no port.
    SessionTicket sessionTicket();
    // The server has ended the session: it is not presented again, and
    // closing says no goodbye.
    void forgetSession() { m_sessionToken.clear(); }
    // Which session this is: a number that changes with every sign-in, so
    // that what belongs to one session is not taken for another's.
    quint64 sessionNumber() const { return m_sessionNumber; }

    // The journal's last signed head, with the proofs asked for
    // (docs/protocol.md, "The journal's head"), on the open connection; waits
    // at most `timeoutMs`. Throws remote::Error; whatever the server answers,
    // the session stays as it was, for the member's own requests to find out.
    protocol::HeadAnswer journalHead(const protocol::HeadRequest& request, int timeoutMs);

    // How long a call or fetch waits for the next byte of its answer; the
    // protocol's InactivityTimeoutMs unless set (tests shorten it).
    void setAnswerTimeout(int timeoutMs) { m_answerTimeoutMs = timeoutMs; }

private:
    void open(int timeoutMs);
    // Opens the connection when it has to, and runs the before-request hook.
    void prepareRequest();
    // Runs the after-sign-in hook when a session came to the connection
    // during the request just answered.
    void finishRequest();
    std::unique_ptr<QTcpSocket> connectPlain(const QString& host, quint16 port, int timeoutMs);
    void ensureOpen(int timeoutMs = ConnectTimeoutMs);
    void dropSocket();
    void send(const QCborMap& request);
    // The next frame's payload; `timeoutMs` is the longest silence, or with
    // `inAll` the longest wait for the whole frame.
    const QByteArray& readPayload(int timeoutMs, qint64 maxFrame = protocol::MaxAnswerFrame,
                                  bool inAll = false);
    QCborValue readAnswer(int timeoutMs);
    QCborValue exchange(const QCborMap& request, int timeoutMs);
    [[noreturn]] void failWith(const ServerError& error);
    ConnectionError invalidAnswer(const ProtocolError& error);

    ConnectionParams m_params;
    std::function<void()> m_beforeConnect;
    std::function<void(SessionStart)> m_afterSignIn;
    std::function<void()> m_beforeRequest;
    std::optional<SessionStart> m_sessionStart; // a session came during the request under way
    bool m_inHook = false;
    int m_answerTimeoutMs = InactivityTimeoutMs;
    TlsPolicy m_tlsPolicy;
    // Requests and answers go through the stream: the socket itself in clear
    // text, a TlsStream over it when encrypted. The socket gives the
    // connection's state.
    std::unique_ptr<QIODevice> m_stream;
    QTcpSocket* m_socket = nullptr;
    QByteArray m_payload; // the last frame's
    QByteArray m_sessionToken;
    quint64 m_sessionNumber = 0;
    bool m_sessionNeedsTls = false; // the token came inside TLS
    QString m_openHost;
    QString m_openPort;
    bool m_openEncrypted = false;
};

} // namespace remote

#pragma once

#include "messageserver/Database.h"
#include "messageserver/LoginThrottle.h"
#include "messageserver/Session.h"
#include "remote/Protocol.h"

#include <QCborMap>
#include <QObject>
#include <QThreadPool>
#include <functional>

namespace msgserver {

// The server class TServerMethods2: its methods and dataset providers, with
// the rule of who may call what. Password checks run on a small thread pool,
// so a method may answer later; every other answer is immediate.
class ServerMethods {
public:
    static constexpr qint64 SessionIdleSecs = 8 * 3600;

    ServerMethods(Database& database, LoginThrottle& throttle);

    // Answers a call through `reply`, at once or after a password check. The
    // answer is dropped when `owner` is gone by then; the context must live
    // as long as the owner.
    using Reply = std::function<void(const QCborMap& answer)>;
    void call(QObject* owner, SessionContext& context, const remote::protocol::Call& call,
              const Reply& reply);

    // The rows of a provider for the context's current selection.
    QCborMap fetch(SessionContext& context, const QString& provider);

    // Continues a stored session; false when the token is unknown, expired or
    // of another community.
    bool resume(SessionContext& context, const QByteArray& token);

    // Ends the context's session for good (an orderly goodbye).
    void endSession(SessionContext& context);

    // Pushes the session's expiry forward now and then while it is in use.
    void touch(SessionContext& context);

private:
    struct Inputs;
    using Handler = void (ServerMethods::*)(QObject*, SessionContext&, const Inputs&, const Reply&);

    void validarBuzon(QObject* owner, SessionContext& context, const Inputs& in, const Reply& reply);
    void mensajesBuzon(QObject* owner, SessionContext& context, const Inputs& in, const Reply& reply);
    void mensajesNoLeidosBuzon(QObject* owner, SessionContext& context, const Inputs& in, const Reply& reply);
    void buscarDocumento(QObject* owner, SessionContext& context, const Inputs& in, const Reply& reply);
    void busquedaComunidad(QObject* owner, SessionContext& context, const Inputs& in, const Reply& reply);
    void busquedaAdministrador(QObject* owner, SessionContext& context, const Inputs& in, const Reply& reply);
    void cambiarClaveBuzon(QObject* owner, SessionContext& context, const Inputs& in, const Reply& reply);
    void ponerAcceso(QObject* owner, SessionContext& context, const Inputs& in, const Reply& reply);

    void checkOwnMailbox(const SessionContext& context, const QString& code) const;
    void saveSelections(SessionContext& context);
    void openSession(SessionContext& context, const Mailbox& mailbox, QByteArray& token);

    // Runs a slow job on the pool, then `then` on the owner's thread.
    void offLoop(QObject* owner, int delayMs, std::function<bool()> job, std::function<void(bool)> then);

    Database& m_db;
    LoginThrottle& m_throttle;
    QThreadPool m_pool;
};

} // namespace msgserver

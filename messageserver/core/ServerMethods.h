#pragma once

#include "messageserver/core/AnswerStream.h"
#include "messageserver/core/LoginThrottle.h"
#include "messageserver/core/Session.h"
#include "messageserver/storage/JournalChain.h"
#include "wire/Protocol.h"

#include <QByteArray>
#include <QObject>
#include <QThreadPool>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace msgserver {

struct BatchLog;
class CallInputs;
class ReadPool;
class WriteQueue;

// What a request comes to, handed back to its connection on the connection's
// thread.
struct Outcome {
    QByteArray frames;                     // to send
    std::shared_ptr<AnswerStream> stream;  // the rest of a fetch's answer, when there is more
    std::optional<SessionContext> context; // the connection's new state
    bool close = false;                    // close once the frames are out
    bool seated = false;                   // a place among the signed-in connections was taken for it
};

using Respond = std::function<void(Outcome outcome)>;

// The server class TServerMethods2: its methods and dataset providers, with
// the rule of who may call what. Requests arrive on the connections' thread
// (the "home" thread); whatever reads or writes storage, or checks a
// password, runs on the pools, and the outcome comes back through `respond`,
// which may be called from any thread. Problems found at once are thrown as
// remote::Error (a ServerError with its code, else a bad request).
class ServerMethods {
public:
    static constexpr qint64 SessionIdleSecs = 8 * 3600;
    static constexpr qint64 TouchAfterSecs = 60;

    ServerMethods(QObject* home, ReadPool& reads, WriteQueue& writes, LoginThrottle& throttle);
    ~ServerMethods();

    // The places among the signed-in connections, by client address, on the
    // home thread: a sign-in takes one before its session is written, so
    // that one over a cap is refused having created nothing.
    struct Seats {
        std::function<bool(const QString& address)> take;
        std::function<void(const QString& address)> giveBack;
    };
    void setSeats(Seats seats) { m_seats = std::move(seats); }

    // A hello that presents a session token, to continue that session.
    void resume(const SessionContext& context, const QByteArray& token, const Respond& respond);

    // A call. Returns what to do should the connection go away before the
    // answer (an attempt waiting for its password check is dropped), or
    // nothing.
    std::function<void()> call(const SessionContext& context, const remote::protocol::Call& call,
                               const Respond& respond);

    // A fetch: the first piece of the answer, and the stream for the rest.
    void fetch(const SessionContext& context, const QString& provider, const Respond& respond);
    // The next piece of a fetch's answer.
    void produce(const std::shared_ptr<AnswerStream>& stream, const Respond& respond);

    // The journal's last stored head for a signed-in client's witness, with
    // the proof that it extends the head of `from` entries.
    void journalHead(const SessionContext& context, const remote::protocol::HeadRequest& request,
                     const Respond& respond);

    // A keep-alive: a signed-in session is checked and kept.
    void ping(const SessionContext& context, const Respond& respond);
    // An orderly goodbye: the session ends.
    void bye(const SessionContext& context, const Respond& respond);

    // Pushes the session's expiry forward now and then while it is in use.
    void touch(SessionContext& context);

    // Waits for every password check in flight (at shutdown).
    void waitForChecks() { m_checks.waitForDone(); }

private:
    using Handler = std::function<void()> (ServerMethods::*)(const SessionContext&, const CallInputs&,
                                                             const Respond&);

    std::function<void()> validarBuzon(const SessionContext& c, const CallInputs& in, const Respond& respond);
    std::function<void()> mensajesBuzon(const SessionContext& c, const CallInputs& in,
                                        const Respond& respond);
    std::function<void()> mensajesNoLeidosBuzon(const SessionContext& c, const CallInputs& in,
                                                const Respond& respond);
    std::function<void()> buscarDocumento(const SessionContext& c, const CallInputs& in,
                                          const Respond& respond);
    std::function<void()> busquedaComunidad(const SessionContext& c, const CallInputs& in,
                                            const Respond& respond);
    std::function<void()> busquedaAdministrador(const SessionContext& c, const CallInputs& in,
                                                const Respond& respond);
    std::function<void()> cambiarClaveBuzon(const SessionContext& c, const CallInputs& in,
                                            const Respond& respond);
    std::function<void()> ponerAcceso(const SessionContext& c, const CallInputs& in, const Respond& respond);
    std::function<void()> resultadoAcceso(const SessionContext& c, const CallInputs& in,
                                          const Respond& respond);

    // Stores new selections for a signed-in session after `check` passed.
    void select(const SessionContext& c, const Selections& next, const Respond& respond,
                std::function<void(Database&)> check = nullptr);
    // Queues a password check behind the throttle: `read` gathers on a worker
    // what the check needs and gives the check itself, which runs on the pool
    // of password checks; `then` runs at home with whether it matched.
    using ReadForCheck = std::function<std::function<bool()>(Database&)>;
    std::function<void()> throttled(const SessionContext& c, const QString& mailbox, ReadForCheck read,
                                    std::function<void(bool matched)> then, const Respond& respond);
    void onHome(std::function<void()> work);
    // Receipts wait for the end of their batch, whose head the writer
    // signed; their proofs are made on a worker.
    void awaitReceipt(const JournalEntry& entry, const Respond& respond);
    void sendReceipts(const std::optional<BatchLog>& log);

    struct PendingReceipt {
        JournalEntry entry;
        Respond respond;
    };
    std::vector<PendingReceipt> m_pendingReceipts; // the writer's thread only

    QObject* m_home;
    Seats m_seats{[](const QString&) { return true; },
                  [](const QString&) {
                  }};
    ReadPool& m_reads;
    WriteQueue& m_writes;
    LoginThrottle& m_throttle;
    QThreadPool m_checks;
};

// An error frame for an exception caught off the home thread: server errors
// keep their code, anything else is a server failure.
Outcome failureOutcome(std::exception_ptr error);

} // namespace msgserver

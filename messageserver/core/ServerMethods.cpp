/*
 * Carries out the server's remote methods for any connection, given that connection's
 * SessionContext and a Respond callback that later receives an Outcome: the encoded frames, a
 * stream when more pieces remain, the context to keep, and whether to close. Handlers check what
 * they can at once and throw, then pass reads to ReadPool workers and writes to the WriteQueue,
 * and answer from their completions. Sign-in and password changes go through throttled: queued by
 * the LoginThrottle, read on a worker, verified on the small m_checks pool, finished on the home
 * thread. Access entries wait for their batch to commit, then get receipts from sendReceipts, the
 * writer's after-batch callback. Every exception becomes an error frame through failureOutcome.
 */
#include "messageserver/core/ServerMethods.h"

#include "messageserver/core/AccessOutcome.h"
#include "messageserver/core/MethodCalls.h"
#include "messageserver/core/PasswordHasher.h"
#include "messageserver/core/ReadPool.h"
#include "messageserver/core/WriteQueue.h"
#include "messageserver/log/ServerLog.h"
#include "messageserver/proof/JournalNotary.h"
#include "messageserver/proof/LogProofs.h"
#include "messageserver/storage/Database.h"
#include "messageserver/storage/DatabaseError.h"
#include "wire/Error.h"
#include "wire/Frame.h"

#include <QDateTime>
#include <QHash>

using remote::DataType;
using remote::Error;
using remote::ErrorCode;
using remote::ServerError;
using remote::protocol::CallResult;
using remote::protocol::Direction;
using remote::protocol::Param;

namespace msgserver {

namespace {

// What a peer hears of a failure of the database; the log keeps its own words.
const QString DatabaseFailureText =
    QStringLiteral("Storage error: the server could not use its database (its log says why)");

ServerError notSignedIn()
{
    return ServerError(QStringLiteral("Not signed in: call ValidarBuzon first"), ErrorCode::NotSignedIn);
}

ServerError sessionEnded()
{
    return ServerError(QStringLiteral("The session has ended: sign in again"), ErrorCode::SessionEnded);
}

qint64 nowSecs()
{
    return QDateTime::currentSecsSinceEpoch();
}

QByteArray frame(const QCborMap& message)
{
    return remote::encodeFrame(message);
}

// An empty token leaves the result without a session token; only a successful sign-in passes one.
QByteArray resultFrame(const QList<Param>& params, const QByteArray& token = QByteArray())
{
    CallResult result;
    result.params = params;
    result.sessionToken = token;
    return frame(remote::protocol::encode(result));
}

// The value is converted to its wire form for the declared type before it goes into the parameter.
Param out(const QString& name, DataType type, Direction direction, const QVariant& value)
{
    return Param{name, type, direction, remote::toWire(type, value)};
}

// No stream follows, and the connection stays open; the context, when given, replaces the
// connection's own.
Outcome answered(const QByteArray& frames, std::optional<SessionContext> context = std::nullopt)
{
    return Outcome{frames, nullptr, std::move(context), false};
}

// A signed-in request works only while its session exists and has not
// expired: a password change elsewhere ends it at the next request.
void requireSession(Database& db, const SessionContext& c)
{
    if (!c.signedIn())
        throw notSignedIn();
    // session finds only a session that has not expired at this moment. Comparing the mailbox
    // refuses a context whose mailbox differs from the one the stored session belongs to.
    const std::optional<StoredSession> stored = db.session(c.tokenHash, nowSecs());
    if (!stored || stored->mailbox != c.mailbox)
        throw sessionEnded();
}

void checkOwnMailbox(const SessionContext& c, const QString& code)
{
    if (code != c.mailbox)
        throw ServerError(QStringLiteral("Access denied: mailbox '%1' is not the one signed in").arg(code),
                          ErrorCode::AccessDenied);
}

// A request's name, null for none.
QByteArray requestName(const QByteArray& name, const char* what)
{
    // A null name means no request and passes; any other must be exactly RequestSize bytes, or the
    // call is refused before anything is written.
    if (!name.isNull() && name.size() != AccessOutcome::RequestSize)
        throw ServerError(
            QStringLiteral("%1 must be %2 bytes").arg(QLatin1String(what)).arg(AccessOutcome::RequestSize));
    return name;
}

ServerError notYourMessage(int message)
{
    return ServerError(QStringLiteral("Access denied: message %1 is not in this mailbox").arg(message),
                       ErrorCode::AccessDenied);
}

} // namespace

Outcome failureOutcome(std::exception_ptr error)
{
    try {
        // A ServerError's code and text reach the peer, and only SessionEnded closes the
        // connection. A database failure goes to the log with its reason while the peer gets the
        // fixed text above; other errors pass their message on, and anything unknown says only
        // "Failure".
        std::rethrow_exception(error);
    } catch (const ServerError& e) {
        // The server closes a connection whose session has ended.
        return Outcome{frame(remote::protocol::encodeError(e.code(), e.message())), nullptr, std::nullopt,
                       e.code() == ErrorCode::SessionEnded};
    } catch (const DatabaseError& e) {
        logRepeating(QStringLiteral("a request failed: %1").arg(reasonOrUnknown(e.message())));
        return answered(frame(remote::protocol::encodeError(ErrorCode::ServerFailure, DatabaseFailureText)));
    } catch (const Error& e) {
        return answered(frame(remote::protocol::encodeError(ErrorCode::ServerFailure, e.message())));
    } catch (const std::exception& e) {
        return answered(
            frame(remote::protocol::encodeError(ErrorCode::ServerFailure, QString::fromUtf8(e.what()))));
    } catch (...) {
        return answered(
            frame(remote::protocol::encodeError(ErrorCode::ServerFailure, QStringLiteral("Failure"))));
    }
}

ServerMethods::ServerMethods(QObject* home, ReadPool& reads, WriteQueue& writes, LoginThrottle& throttle)
    : m_home(home), m_reads(reads), m_writes(writes), m_throttle(throttle)
{
    // A cap on password hashes running at once: each takes 19 MiB and a core.
    m_checks.setMaxThreadCount(2);
    // The writer stops before this object goes (MessageServer's order).
    m_writes.setAfterBatch([this](const std::optional<BatchLog>& log) { sendReceipts(log); });
}

ServerMethods::~ServerMethods()
{
    // Checks still running capture this; waiting keeps them from running after the object is gone.
    m_checks.waitForDone();
}

void ServerMethods::onHome(std::function<void()> work)
{
    // Queued even when called from the home thread, so the work runs later on m_home's thread,
    // after the current call returns.
    QMetaObject::invokeMethod(m_home, std::move(work), Qt::QueuedConnection);
}

void ServerMethods::resume(const SessionContext& c, const QByteArray& token, const Respond& respond)
{
    // The session is looked up on a worker by the hash of the token the client offers. It resumes
    // only if it has not expired, belongs to this connection's community and its mailbox still
    // exists; otherwise the hello says not resumed and the context goes back unchanged.
    m_reads.run([c, token, respond](Database& db) {
        try {
            SessionContext next = c;
            bool resumed = false;
            const auto stored = db.session(tokenHash(token), nowSecs());
            if (stored && stored->community == c.community && db.mailbox(stored->mailbox)) {
                next.mailbox = stored->mailbox;
                next.tokenHash = stored->tokenHash;
                next.selections = Selections::fromCbor(stored->selections);
                next.lastSaved = 0; // its expiry is pushed forward at the next request
                resumed = true;
            }
            respond(answered(frame(remote::protocol::encodeServerHello(resumed)), next));
        } catch (...) {
            respond(failureOutcome(std::current_exception()));
        }
    });
}

std::function<void()> ServerMethods::call(const SessionContext& context, const remote::protocol::Call& call,
                                          const Respond& respond)
{
    const MethodSpec& method = methodOf(call.method);
    // Methods not marked beforeLogin are refused here, before any input is read or work is queued.
    if (!method.beforeLogin && !context.signedIn())
        throw notSignedIn();
    CallInputs inputs(method, call.params);
    inputs.setRequest(call.request);

    // Built once, on first call; the method's name picks the member that handles it.
    static const QHash<QString, Handler> handlers = {
        {QStringLiteral("ValidarBuzon"), &ServerMethods::validarBuzon},
        {QStringLiteral("MensajesBuzon"), &ServerMethods::mensajesBuzon},
        {QStringLiteral("MensajesNoLeidosBuzon"), &ServerMethods::mensajesNoLeidosBuzon},
        {QStringLiteral("BuscarDocumento"), &ServerMethods::buscarDocumento},
        {QStringLiteral("BusquedaComunidad"), &ServerMethods::busquedaComunidad},
        {QStringLiteral("BusquedaAdministrador"), &ServerMethods::busquedaAdministrador},
        {QStringLiteral("CambiarClaveBuzon"), &ServerMethods::cambiarClaveBuzon},
        {QStringLiteral("PonerAcceso"), &ServerMethods::ponerAcceso},
        {QStringLiteral("ResultadoAcceso"), &ServerMethods::resultadoAcceso},
    };
    // The function returned, when not null, cancels a sign-in or password change still waiting in
    // the throttle; every other handler returns null.
    return (this->*handlers.value(method.name))(context, inputs, respond);
}

std::function<void()> ServerMethods::throttled(const SessionContext& c, const QString& mailbox,
                                               ReadForCheck read, std::function<void(bool)> then,
                                               const Respond& respond)
{
    // Shared so that start and the returned canceller, both made before the throttle issues the
    // ticket, see the value stored once request returns.
    auto ticket = std::make_shared<LoginThrottle::Ticket>(0);
    // What the check needs is read on a worker, the check runs on the pool of
    // password checks, and what follows happens at home again.
    const auto start = [this, ticket, read, then, respond] {
        m_reads.run([this, ticket, read, then, respond](Database& db) {
            std::function<bool()> verify;
            try {
                verify = read(db);
            } catch (...) {
                const std::exception_ptr error = std::current_exception();
                onHome([this, ticket] { m_throttle.abandon(*ticket); });
                respond(failureOutcome(error));
                return;
            }
            m_checks.start([this, ticket, verify, then, respond] {
                bool matched = false;
                std::exception_ptr error;
                try {
                    // The slow verification runs here on m_checks, off both the home thread and
                    // the read workers.
                    matched = verify();
                } catch (...) {
                    error = std::current_exception();
                }
                onHome([this, ticket, matched, error, then, respond] {
                    // An exception in the check abandons the ticket rather than reporting a
                    // result; otherwise the throttle learns whether the password matched before
                    // then continues.
                    if (error) {
                        m_throttle.abandon(*ticket);
                        respond(failureOutcome(error));
                        return;
                    }
                    m_throttle.finished(*ticket, matched);
                    then(matched);
                });
            });
        });
    };
    const std::optional<LoginThrottle::Ticket> admitted = m_throttle.request(c.peer, mailbox, start);
    // request gives no ticket when too many attempts wait; the caller gets TooManyAttempts and
    // nothing runs.
    if (!admitted)
        throw ServerError(QStringLiteral("Too many sign-in attempts are waiting; try again later"),
                          ErrorCode::TooManyAttempts);
    *ticket = *admitted;
    return [this, ticket] {
        m_throttle.cancel(*ticket);
    };
}

std::function<void()> ServerMethods::validarBuzon(const SessionContext& c, const CallInputs& in,
                                                  const Respond& respond)
{
    const QString code = in.text("Buzon");
    const QString password = in.text("clave");
    // Filled by read on a worker and used by then on the home thread, which runs only after read
    // has returned.
    auto found = std::make_shared<std::optional<Mailbox>>();
    const auto read = [c, code, password, found](Database& db) -> std::function<bool()> {
        *found = db.mailbox(code);
        // Unknown mailboxes are checked against a hash of no password, so
        // that the answer's timing does not tell them apart.
        const bool ofThisPort = *found && (*found)->community == c.community;
        // A mailbox of another community counts as unknown: it is checked against the dummy hash
        // and can never match.
        const QString hash = ofThisPort ? (*found)->passwordHash : PasswordHasher::dummyHash();
        return [hash, password, ofThisPort] {
            // The hash is verified before the community is tested, so a mailbox of another port
            // costs the same time as a known one.
            return PasswordHasher::verify(hash, password) && ofThisPort;
        };
    };
    const auto then = [this, c, found, respond](bool matched) {
        if (!matched) {
            // A wrong password is a normal answer with an empty language and name, not an error.
            respond(answered(resultFrame(
                {out(QStringLiteral("Idioma"), DataType::WideString, Direction::Output, QString()),
                 out(QStringLiteral("NombrePersona"), DataType::WideString, Direction::Result, QString())})));
            return;
        }
        // A connection signed in already keeps its place; any other takes
        // one now, before anything is written, or is refused.
        const bool seat = !c.signedIn();
        if (seat && !m_seats.take(c.peer)) {
            // A fresh sign-in that finds no seat for its peer gets ServerFull and its connection
            // is closed.
            return respond(
                Outcome{frame(remote::protocol::encodeError(
                            ErrorCode::ServerFull, QStringLiteral("The server is full; try again later"))),
                        nullptr, std::nullopt, true});
        }
        const Mailbox mailbox = **found;
        // The client gets the token itself only in this result; the stored session and the context
        // keep its hash.
        const QByteArray token = newSessionToken();
        SessionContext next = c;
        next.mailbox = mailbox.code;
        next.tokenHash = tokenHash(token);
        next.lastSaved = nowSecs();
        const StoredSession stored{next.tokenHash, mailbox.code, c.community, next.selections.toCbor(),
                                   next.lastSaved + SessionIdleSecs};
        m_writes.submit(
            [stored, previous = c.tokenHash](Database& w) {
                // Signing in again on the same connection drops its previous session in the same
                // write, so one connection never holds two.
                if (!previous.isEmpty())
                    w.deleteSession(previous);
                w.insertSession(stored);
            },
            [this, respond, mailbox, token, next, seat](std::exception_ptr error) {
                if (error) {
                    // The seat taken above goes back if the session could not be written; the
                    // throttle has already counted the match.
                    if (seat)
                        onHome([this, peer = next.peer] { m_seats.giveBack(peer); });
                    return respond(failureOutcome(error));
                }
                Outcome signedIn =
                    answered(resultFrame({out(QStringLiteral("Idioma"), DataType::WideString,
                                              Direction::Output, mailbox.language),
                                          out(QStringLiteral("NombrePersona"), DataType::WideString,
                                              Direction::Result, mailbox.owner)},
                                         token),
                             next);
                // seated tells the caller that this sign-in took a seat.
                signedIn.seated = seat;
                respond(std::move(signedIn));
            });
    };
    return throttled(c, code, read, then, respond);
}

std::function<void()> ServerMethods::cambiarClaveBuzon(const SessionContext& c, const CallInputs& in,
                                                       const Respond& respond)
{
    const QString code = in.text("Buzon");
    // Checked before the throttle, so another mailbox's password is never tried.
    checkOwnMailbox(c, code);
    const QString current = in.text("ClaveActual");
    const QString wanted = in.text("NuevaClave");
    // Counted in QString's UTF-16 units: "abcdef" passes, "abcde" does not.
    const bool acceptable = wanted.size() >= 6;
    auto newHash = std::make_shared<QString>();
    const auto read = [c, code, current, wanted, acceptable, newHash](Database& db) -> std::function<bool()> {
        requireSession(db, c);
        const std::optional<Mailbox> mailbox = db.mailbox(code);
        // A mailbox gone while its session lives answers as an ended session.
        if (!mailbox)
            throw sessionEnded();
        const QString stored = mailbox->passwordHash;
        return [stored, current, wanted, acceptable, newHash] {
            if (!PasswordHasher::verify(stored, current))
                return false;
            if (acceptable)
                *newHash = PasswordHasher::hash(wanted);
            return true;
        };
    };
    const auto answer = [](const QString& text, bool changed) {
        return answered(
            resultFrame({out(QStringLiteral("TextoRdo"), DataType::WideString, Direction::InputOutput, text),
                         out(QStringLiteral("Rdo"), DataType::Boolean, Direction::Result, changed)}));
    };
    const auto then = [this, c, code, acceptable, newHash, respond, answer](bool matched) {
        // A wrong current password or a too-short new one is a normal answer with Rdo false, not
        // an error.
        if (!matched)
            return respond(answer(QStringLiteral("La clave actual no es correcta"), false));
        if (!acceptable)
            return respond(answer(QStringLiteral("La nueva clave es demasiado corta"), false));
        m_writes.submit(
            [c, code, newHash](Database& w) {
                // The session is checked again inside the write: it may have ended between the
                // read and this write.
                if (!w.session(c.tokenHash, nowSecs()))
                    throw sessionEnded();
                w.setPasswordHash(code, *newHash);
                // Whoever else was signed in with the old password is out.
                w.deleteOtherSessions(code, c.tokenHash);
            },
            [respond, answer](std::exception_ptr error) {
                respond(error ? failureOutcome(error) : answer(QStringLiteral("Clave cambiada"), true));
            });
    };
    return throttled(c, code, read, then, respond);
}

// The check and the write run together on the writer: one hand-over fewer,
// and nothing can change between them.
void ServerMethods::select(const SessionContext& c, const Selections& next, const Respond& respond,
                           std::function<void(Database&)> check)
{
    SessionContext after = c;
    after.selections = next;
    after.lastSaved = nowSecs();
    // The check and the save throw inside the write, and the completion answers the error.
    m_writes.submit(
        [c, check, selections = next.toCbor(), now = after.lastSaved](Database& w) {
            if (check)
                check(w);
            // saveSelections returns false when the session no longer exists, which ends it for
            // the client; a success also pushes its expiry forward.
            if (!w.saveSelections(c.tokenHash, selections, now + SessionIdleSecs, now))
                throw sessionEnded();
        },
        [respond, after](std::exception_ptr error) {
            // The context carries the new lastSaved, so touch does not write the session again
            // right away.
            respond(error ? failureOutcome(error) : answered(resultFrame({}), after));
        });
}

std::function<void()> ServerMethods::mensajesBuzon(const SessionContext& c, const CallInputs& in,
                                                   const Respond& respond)
{
    checkOwnMailbox(c, in.text("Buzon"));
    Selections next = c.selections;
    // The mailbox code is kept; fetch uses it only while it equals the signed-in mailbox.
    next.messages = in.text("Buzon");
    select(c, next, respond);
    return nullptr;
}

std::function<void()> ServerMethods::mensajesNoLeidosBuzon(const SessionContext& c, const CallInputs& in,
                                                           const Respond& respond)
{
    checkOwnMailbox(c, in.text("Buzon"));
    Selections next = c.selections;
    next.unread = in.text("Buzon");
    select(c, next, respond);
    return nullptr;
}

std::function<void()> ServerMethods::buscarDocumento(const SessionContext& c, const CallInputs& in,
                                                     const Respond& respond)
{
    const int message = in.integer("Cod_Mensaje");
    Selections next = c.selections;
    next.document = message;
    // The message must belong to the signed-in mailbox, checked on the writer as the selection is
    // saved.
    select(c, next, respond, [c, message](Database& db) {
        if (!db.messageBelongsTo(message, c.mailbox))
            throw notYourMessage(message);
    });
    return nullptr;
}

std::function<void()> ServerMethods::busquedaComunidad(const SessionContext& c, const CallInputs& in,
                                                       const Respond& respond)
{
    const int community = in.integer("comunidad");
    // Only the signed-in context's own community may be selected; any other number is refused
    // before anything is queued.
    if (community != c.community)
        throw ServerError(QStringLiteral("Access denied: community %1 is not this mailbox's").arg(community),
                          ErrorCode::AccessDenied);
    Selections next = c.selections;
    next.community = community;
    select(c, next, respond);
    return nullptr;
}

std::function<void()> ServerMethods::busquedaAdministrador(const SessionContext& c, const CallInputs&,
                                                           const Respond& respond)
{
    Selections next = c.selections;
    next.administrator = true;
    if (c.signedIn()) {
        select(c, next, respond);
        return nullptr;
    }
    // Before a login there is no session to store it in.
    SessionContext after = c;
    after.selections = next;
    respond(answered(resultFrame({}), after));
    return nullptr;
}

std::function<void()> ServerMethods::ponerAcceso(const SessionContext& c, const CallInputs& in,
                                                 const Respond& respond)
{
    const int reason = in.integer("Motivo");
    const int message = in.integer("Mensaje");
    checkOwnMailbox(c, in.text("Buzon"));
    // Members record reasons 1 to 5; the others are the server's own.
    if (reason < 1 || reason > JournalReason::LastOfMembers)
        throw ServerError(QStringLiteral("Unknown access reason %1").arg(reason));
    // Reasons 1 to 3 are about a message; the others must carry message 0. Reason 4 with message 7
    // is refused as "message 7 is not in this mailbox".
    const bool aboutMessage = reason <= 3;
    if (!aboutMessage && message != 0)
        throw notYourMessage(message);
    const QByteArray request = requestName(in.request(), "The call's request");
    // Checked and written on the writer, and answered once the entry is on
    // disk, with its receipt when the server has a key.
    auto stored = std::make_shared<JournalEntry>();
    m_writes.submit(
        [c, reason, message, aboutMessage, request, stored](Database& w) {
            if (!c.signedIn())
                throw notSignedIn();
            // Checked as it is written, in one statement, or with its
            // batch (WriteQueue).
            std::optional<JournalEntry> entry = w.addAccessEntry(c.tokenHash, nowSecs(), reason, message,
                                                                 aboutMessage, c.mailbox, c.peer, request);
            // An entry is returned only when every check passed and the row was written.
            if (entry) {
                *stored = std::move(*entry);
                return;
            }
            // Not written: the checks one by one say why.
            requireSession(w, c);
            // A client that asked what became of the request before it came
            // was told it is not recorded: nor is it now.
            if (!request.isNull() && w.requestAbandoned(c.tokenHash, request))
                throw ServerError(
                    QStringLiteral("The client gave up on this access before it came; it is not recorded"));
            // For a message reason the message is not the mailbox's; for others only the session
            // can have failed.
            throw aboutMessage ? notYourMessage(message) : sessionEnded();
        },
        [this, respond, stored](std::exception_ptr error) {
            if (error)
                return respond(failureOutcome(error));
            // The entry is on disk here; its answer waits for the batch's receipt, or goes at once
            // without one.
            awaitReceipt(*stored, respond);
        });
    return nullptr;
}

std::function<void()> ServerMethods::resultadoAcceso(const SessionContext& c, const CallInputs& in,
                                                     const Respond& respond)
{
    const QByteArray request = requestName(in.bytes("Solicitud"), "Parameter 'Solicitud'");
    auto settled = std::make_shared<AccessOutcome::Settled>();
    std::shared_ptr<JournalNotary> notary = m_writes.notary();
    m_writes.submit(
        [c, request, settled, notary](Database& w) {
            // Settling runs on the writer after the session check, so nothing changes between
            // them.
            requireSession(w, c);
            *settled = AccessOutcome::settle(w, c.tokenHash, request, notary.get());
        },
        [respond, settled, notary](std::exception_ptr error) {
            if (error)
                return respond(failureOutcome(error));
            // Committed: the head its receipt proves against is kept beside
            // the key, as the heads over batches are.
            if (settled->head)
                notary->keep(*settled->head, false);
            // Registrado always goes back; Recibo only when settle produced a receipt.
            QList<Param> params{
                out(QStringLiteral("Registrado"), DataType::Boolean, Direction::Result, settled->recorded)};
            if (!settled->receipt.isEmpty())
                params.append(
                    out(QStringLiteral("Recibo"), DataType::Blob, Direction::Output, settled->receipt));
            respond(answered(resultFrame(params)));
        });
    return nullptr;
}

void ServerMethods::awaitReceipt(const JournalEntry& entry, const Respond& respond)
{
    // An entry with no place in the journal, or a server without a key, is answered at once
    // without a receipt.
    if (entry.seq == 0 || !m_writes.hasNotary())
        return respond(answered(resultFrame({})));
    // Held until the writer's next after-batch call, which sendReceipts answers.
    m_pendingReceipts.push_back({entry, respond});
}

// The head over a batch and its receipts' proofs are made on a worker from
// what the writer holds: the writer moves on to the next batch. An entry
// whose batch got no head is answered without its receipt.
void ServerMethods::sendReceipts(const std::optional<BatchLog>& log)
{
    if (m_pendingReceipts.empty())
        return;
    // The list moves out and is cleared, so entries added later wait for the next batch while
    // these are answered on a worker.
    auto pending = std::make_shared<std::vector<PendingReceipt>>(std::move(m_pendingReceipts));
    m_pendingReceipts.clear();
    // The worker's connection is not used: receipts come only from the batch log.
    m_reads.run([pending, log](Database&) {
        QHash<qint64, QByteArray> receipts; // place -> receipt
        try {
            // Without a log, or when making receipts fails, every waiting entry is answered
            // without a receipt; the failure is only logged.
            if (log) {
                for (const Receipt& r : JournalNotary::receipts(log->appended, log->signedHead()))
                    receipts.insert(r.seq, r.toBytes());
            }
        } catch (const std::exception& e) {
            logLine(
                QStringLiteral("cannot make the journal's receipts: %1").arg(QString::fromUtf8(e.what())));
        }
        for (const PendingReceipt& p : *pending) {
            // Receipts are found by journal place; an entry with none in this batch gets an empty
            // value and no Recibo.
            const QByteArray receipt = receipts.value(p.entry.seq);
            p.respond(answered(resultFrame(receipt.isEmpty()
                                               ? QList<Param>{}
                                               : QList<Param>{Param{QStringLiteral("Recibo"), DataType::Blob,
                                                                    Direction::Output, receipt}})));
        }
    });
}

namespace {

// A receipt's head is over a writer's transaction, often later than the last
// stored head: the proof goes from the smaller of the two to the larger.
QList<QByteArray> receiptConsistency(Database& db, qint64 receiptSize, const LogState& head)
{
    // With a receipt over 5 entries and a head over 8, the proof goes from 5 to the head. With a
    // receipt over 10, it goes from 8 to a tree of 10 built from the frontier stored at 10. Equal
    // sizes need none.
    if (receiptSize < head.size)
        return LogProofs::consistency(db, receiptSize, head);
    if (receiptSize > head.size)
        return LogProofs::consistency(db, head.size,
                                      {receiptSize, LogProofs::storedFrontier(db, receiptSize)});
    return {};
}

} // namespace

void ServerMethods::journalHead(const SessionContext& c, const remote::protocol::HeadRequest& request,
                                const Respond& respond)
{
    // Refused before queuing; on the worker the session is checked again.
    if (!c.signedIn())
        throw notSignedIn();
    m_reads.run([c, request, respond](Database& db) {
        try {
            requireSession(db, c);
            remote::protocol::HeadAnswer answer;
            // With no stored head the answer says only that none is present.
            if (const std::optional<StoredHead> head = db.lastHead()) {
                const JournalState journal = db.journalState();
                answer.present = true;
                answer.publicKey = journal.publicKey;
                answer.head = head->head;
                const LogState tree{head->head.size, head->frontier};
                // A proof is given only for a size between 1 and one less than the head's; 0 or
                // the head's own size gets none.
                if (request.from > 0 && request.from < tree.size)
                    answer.proof = LogProofs::consistency(db, request.from, tree);
                // A receipt beyond the journal's current size gets no proof.
                if (request.receipt > 0 && request.receipt <= journal.log.size)
                    answer.receiptProof = receiptConsistency(db, request.receipt, tree);
            }
            respond(answered(frame(remote::protocol::encode(answer))));
        } catch (...) {
            respond(failureOutcome(std::current_exception()));
        }
    });
}

void ServerMethods::fetch(const SessionContext& c, const QString& provider, const Respond& respond)
{
    static const QStringList providers = {
        QStringLiteral("DataSetProviderAdministrador"), QStringLiteral("DataSetProviderMensajes"),
        QStringLiteral("DataSetProviderNoLeidos"), QStringLiteral("DataSetProviderDocumentos"),
        QStringLiteral("DataSetProviderComunidades")};
    // Names outside this list are refused before any read is queued.
    if (!providers.contains(provider))
        throw ServerError(QStringLiteral("Unknown provider '%1'").arg(provider));
    // The first provider, the administrator's, needs no sign-in; the others do.
    const bool administrator = provider == providers[0];
    if (!administrator && !c.signedIn())
        throw notSignedIn();
    m_reads.run([c, provider, administrator, respond](Database& db) {
        try {
            const Selections& s = c.selections;
            std::shared_ptr<AnswerStream> stream;
            if (administrator) {
                remote::protocol::RowSet rows = db.administrator();
                // The rows are sent only after BusquedaAdministrador set the flag; before that the
                // answer has its columns and no rows.
                if (!s.administrator)
                    rows.rows = QCborArray();
                stream = std::make_shared<RowSetStream>(rows);
            } else {
                requireSession(db, c);
                // Each provider checks its selection against the signed-in
                // mailbox again, since a continued session may carry
                // selections from before.
                if (provider == u"DataSetProviderMensajes") {
                    // A selection from another mailbox, carried by a resumed session, becomes an
                    // empty code, so no mailbox's messages are sent.
                    stream = std::make_shared<MessagesStream>(s.messages == c.mailbox ? c.mailbox : QString(),
                                                              false);
                } else if (provider == u"DataSetProviderNoLeidos") {
                    stream =
                        std::make_shared<MessagesStream>(s.unread == c.mailbox ? c.mailbox : QString(), true);
                } else if (provider == u"DataSetProviderDocumentos") {
                    const bool own = s.document && db.messageBelongsTo(*s.document, c.mailbox);
                    // -1 is passed when no document is selected or it is not in this mailbox.
                    stream = std::make_shared<DocumentStream>(own ? *s.document : -1);
                } else {
                    stream = std::make_shared<RowSetStream>(db.community(s.community ? *s.community : -1));
                }
            }
            QByteArray out;
            // One piece up to PieceBudget goes out now; when more remains the stream goes back in
            // the Outcome, and produce sends the next piece.
            const bool done = stream->produce(db, out, AnswerStream::PieceBudget);
            respond(Outcome{out, done ? nullptr : stream, std::nullopt, false});
        } catch (...) {
            respond(failureOutcome(std::current_exception()));
        }
    });
}

void ServerMethods::produce(const std::shared_ptr<AnswerStream>& stream, const Respond& respond)
{
    // Any worker may continue a stream: each piece uses that worker's own connection.
    m_reads.run([stream, respond](Database& db) {
        try {
            QByteArray out;
            const bool done = stream->produce(db, out, AnswerStream::PieceBudget);
            respond(Outcome{out, done ? nullptr : stream, std::nullopt, false});
        } catch (...) {
            respond(failureOutcome(std::current_exception()));
        }
    });
}

void ServerMethods::ping(const SessionContext& c, const Respond& respond)
{
    const QByteArray pong = frame(remote::protocol::encodePong());
    // Without a session the pong needs no database; with one, an ended session answers
    // SessionEnded, which closes the connection.
    if (!c.signedIn())
        return respond(answered(pong));
    m_reads.run([c, pong, respond](Database& db) {
        try {
            requireSession(db, c);
            respond(answered(pong));
        } catch (...) {
            respond(failureOutcome(std::current_exception()));
        }
    });
}

void ServerMethods::bye(const SessionContext& c, const Respond& respond)
{
    SessionContext after = c;
    after.mailbox.clear();
    after.tokenHash.clear();
    // An empty frame and the close flag: the connection ends without a reply.
    if (!c.signedIn())
        return respond(Outcome{QByteArray(), nullptr, after, true});
    m_writes.submit([token = c.tokenHash](Database& w) { w.deleteSession(token); },
                    [respond, after](std::exception_ptr) {
                        respond(Outcome{QByteArray(), nullptr, after, true});
                    });
}

void ServerMethods::touch(SessionContext& c)
{
    const qint64 now = nowSecs();
    // A session's expiry is written at most once every TouchAfterSecs per connection; lastSaved
    // moves at once, so the next requests within that time write nothing.
    if (!c.signedIn() || now - c.lastSaved < TouchAfterSecs)
        return;
    c.lastSaved = now;
    // Submitted without a completion: no answer waits on this write.
    m_writes.submit(
        [token = c.tokenHash, now](Database& w) { w.touchSession(token, now + SessionIdleSecs, now); });
}

} // namespace msgserver

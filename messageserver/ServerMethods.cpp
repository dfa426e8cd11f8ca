/*
 * Checks each incoming remote call against a fixed table of method declarations, gathers its input
 * values by lower-cased parameter name and hands them to one handler per method. Handlers store
 * the caller's choices in the SessionContext's selections and persist them as a session row; fetch
 * later turns those selections into row sets for the named providers. The two password methods go
 * through offLoop: a throttle delay, the hash on a private pool of two threads, then a
 * continuation on the owner's thread that sends the reply. A session is opened by a matching
 * ValidarBuzon or continued by resume, kept alive by saveSelections and touch, and removed by
 * endSession. Refusals are thrown as remote::Error: to call's caller for immediate answers, or
 * turned into a ServerFailure answer inside the deferred continuations.
 */
#include "messageserver/ServerMethods.h"

#include "messageserver/PasswordHasher.h"
#include "remote/Error.h"

#include <QFutureWatcher>
#include <QHash>
#include <QTimer>
#include <QtConcurrent>

using remote::DataType;
using remote::Error;
using remote::protocol::CallResult;
using remote::protocol::Direction;
using remote::protocol::Param;

namespace msgserver {

namespace {

// Applies only to values that are strings after coercion, counted in QString units; a
// 2001-character Buzon is refused before any handler runs.
constexpr int MaxTextParam = 2000;
// Method names arrive qualified with this class prefix; call strips it before the table lookup, so
// a bare name is reported as unknown.
const QString ClassPrefix = QStringLiteral("TServerMethods2.");

// The direction decides what call does with a sent value: Input and InputOutput values are checked
// and kept, while Output and Result values are skipped.
struct ParamSpec {
    QString name;
    DataType type;
    Direction direction;
};

// Shared by call, for methods that need a session, and by fetch, for every provider except the
// administrator one.
QString notSignedIn()
{
    return QStringLiteral("Not signed in: call ValidarBuzon first");
}

qint64 nowSecs()
{
    return QDateTime::currentSecsSinceEpoch();
}

// Only a successful ValidarBuzon passes a token; every other answer leaves it empty.
QCborMap answer(const QList<Param>& params, const QByteArray& token = QByteArray())
{
    CallResult result;
    result.params = params;
    result.sessionToken = token;
    return remote::protocol::encode(result);
}

// Converts the value to the wire form of its declared type, so handlers can pass plain QStrings
// and bools.
Param out(const QString& name, DataType type, Direction direction, const QVariant& value)
{
    return Param{name, type, direction, remote::toWire(type, value)};
}

} // namespace

// The input values of a call by lower-case name, checked against the method's
// declaration.
struct ServerMethods::Inputs {
    // Keyed by the declared name in lower case, so text and integer find a value whatever case the
    // client sent. An InputOutput parameter that was not sent is absent, and text then yields an
    // empty string.
    QHash<QString, QVariant> values;
    QString text(const char* name) const
    {
        return values.value(QString::fromLatin1(name).toLower()).toString();
    }
    int integer(const char* name) const { return values.value(QString::fromLatin1(name).toLower()).toInt(); }
};

namespace {

// beforeLogin lets the method run without a signed-in context; ValidarBuzon and
// BusquedaAdministrador are the two that set it.
struct MethodSpec {
    QList<ParamSpec> params;
    bool beforeLogin = false;
};

// Built once as a function-local static. Method names are looked up case-sensitively, while
// parameter names are later matched without regard to case.
const QHash<QString, MethodSpec>& methodSpecs()
{
    const auto in = [](const char* n, DataType t) {
        return ParamSpec{QString::fromLatin1(n), t, Direction::Input};
    };
    // The trailing bool of an entry is beforeLogin; entries without it keep the default false.
    static const QHash<QString, MethodSpec> specs = {
        {QStringLiteral("ValidarBuzon"),
         {{in("Buzon", DataType::WideString),
           in("clave", DataType::WideString),
           {QStringLiteral("Idioma"), DataType::WideString, Direction::Output},
           {QStringLiteral("NombrePersona"), DataType::WideString, Direction::Result}},
          true}},
        {QStringLiteral("MensajesBuzon"), {{in("Buzon", DataType::WideString)}}},
        {QStringLiteral("MensajesNoLeidosBuzon"), {{in("Buzon", DataType::WideString)}}},
        {QStringLiteral("BuscarDocumento"), {{in("Cod_Mensaje", DataType::Integer)}}},
        {QStringLiteral("BusquedaComunidad"), {{in("comunidad", DataType::Integer)}}},
        {QStringLiteral("BusquedaAdministrador"), {{}, true}},
        {QStringLiteral("CambiarClaveBuzon"),
         {{in("Buzon", DataType::WideString),
           in("ClaveActual", DataType::WideString),
           in("NuevaClave", DataType::WideString),
           {QStringLiteral("TextoRdo"), DataType::WideString, Direction::InputOutput},
           {QStringLiteral("Rdo"), DataType::Boolean, Direction::Result}}}},
        {QStringLiteral("PonerAcceso"),
         {{in("Motivo", DataType::Integer), in("Mensaje", DataType::Integer),
           in("Buzon", DataType::WideString)}}},
    };
    return specs;
}

} // namespace

ServerMethods::ServerMethods(Database& database, LoginThrottle& throttle)
    : m_db(database), m_throttle(throttle)
{
    // A cap on hashes running at once: each takes 19 MiB and a core.
    m_pool.setMaxThreadCount(2);
}

// Checks in this order: prefix, known method, sign-in, each sent parameter declared, type
// compatible, string length, then every Input present. Any failure throws before a handler runs,
// and reply is not called.
void ServerMethods::call(QObject* owner, SessionContext& context, const remote::protocol::Call& call,
                         const Reply& reply)
{
    if (!call.method.startsWith(ClassPrefix))
        throw Error(QStringLiteral("Unknown server method '%1'").arg(call.method));
    const QString name = call.method.mid(ClassPrefix.size());
    const auto spec = methodSpecs().constFind(name);
    if (spec == methodSpecs().cend())
        throw Error(QStringLiteral("Unknown server method '%1'").arg(call.method));
    if (!spec->beforeLogin && !context.signedIn())
        throw Error(notSignedIn());

    Inputs inputs;
    // A parameter sent twice under differently cased names ends with the later value, since insert
    // replaces the earlier one.
    for (const Param& sent : call.params) {
        const auto declared =
            std::find_if(spec->params.cbegin(), spec->params.cend(), [&](const ParamSpec& p) {
                return p.name.compare(sent.name, Qt::CaseInsensitive) == 0;
            });
        if (declared == spec->params.cend())
            throw Error(QStringLiteral("%1 has no parameter '%2'").arg(name, sent.name));
        if (declared->direction == Direction::Output || declared->direction == Direction::Result)
            continue;
        if (!remote::isCompatible(declared->type, sent.type))
            throw Error(QStringLiteral("Parameter '%1' must be of type %2")
                            .arg(declared->name, typeName(declared->type)));
        // fromWire decodes by the type the client sent and coerce converts to the declared type,
        // so a compatible but different wire type reaches the handler as the declared one.
        const QVariant value = remote::coerce(declared->type, remote::fromWire(sent.type, sent.value));
        if (value.typeId() == QMetaType::QString && value.toString().size() > MaxTextParam)
            throw Error(QStringLiteral("Parameter '%1' is longer than %2 characters")
                            .arg(declared->name)
                            .arg(MaxTextParam));
        inputs.values.insert(declared->name.toLower(), value);
    }
    // Only pure Input parameters are required; CambiarClaveBuzon's InputOutput TextoRdo may be
    // left out.
    for (const ParamSpec& p : spec->params) {
        if (p.direction == Direction::Input && !inputs.values.contains(p.name.toLower()))
            throw Error(QStringLiteral("Parameter '%1' is missing").arg(p.name));
    }

    // Keyed by the same names as methodSpecs; a method added to one table needs an entry in the
    // other.
    static const QHash<QString, Handler> handlers = {
        {QStringLiteral("ValidarBuzon"), &ServerMethods::validarBuzon},
        {QStringLiteral("MensajesBuzon"), &ServerMethods::mensajesBuzon},
        {QStringLiteral("MensajesNoLeidosBuzon"), &ServerMethods::mensajesNoLeidosBuzon},
        {QStringLiteral("BuscarDocumento"), &ServerMethods::buscarDocumento},
        {QStringLiteral("BusquedaComunidad"), &ServerMethods::busquedaComunidad},
        {QStringLiteral("BusquedaAdministrador"), &ServerMethods::busquedaAdministrador},
        {QStringLiteral("CambiarClaveBuzon"), &ServerMethods::cambiarClaveBuzon},
        {QStringLiteral("PonerAcceso"), &ServerMethods::ponerAcceso},
    };
    (this->*handlers.value(name))(owner, context, inputs, reply);
}

// The delay (the throttle's) runs first, then the job on m_pool, then `then` on the owner's thread
// with the job's result. If the owner is destroyed before the timer fires nothing starts; if it
// goes while the job runs, the watcher is deleted with it and `then` is never called.
void ServerMethods::offLoop(QObject* owner, int delayMs, std::function<bool()> job,
                            std::function<void(bool)> then)
{
    // Both the timer and the watcher belong to the owner: when it goes, the
    // continuation goes with it, and the job itself holds no reference to it.
    QTimer::singleShot(delayMs, owner, [this, owner, job = std::move(job), then = std::move(then)] {
        auto* watcher = new QFutureWatcher<bool>(owner);
        QObject::connect(watcher, &QFutureWatcher<bool>::finished, owner, [watcher, then] {
            // deleteLater only frees the watcher once control returns to the event loop, so
            // reading its result on the next line still works.
            watcher->deleteLater();
            then(watcher->result());
        });
        // With the pool capped at two threads, further password checks wait in the pool's queue
        // instead of running at once.
        watcher->setFuture(QtConcurrent::run(&m_pool, job));
    });
}

// Runs a hash check whether or not the mailbox exists or belongs to this port, using a dummy hash
// in those cases, so every attempt costs one verify and one throttle delay.
void ServerMethods::validarBuzon(QObject* owner, SessionContext& context, const Inputs& in,
                                 const Reply& reply)
{
    const QString code = in.text("Buzon");
    const QString password = in.text("clave");
    const std::optional<Mailbox> mailbox = m_db.mailbox(code);
    // A mailbox signs in only on its own community's port: a mailbox of community 12 tried on the
    // port of community 3 fails exactly as a wrong password does.
    const bool ofThisPort = mailbox && mailbox->community == context.community;
    const QString hash = ofThisPort ? mailbox->passwordHash : PasswordHasher::dummyHash();
    const int delay = m_throttle.delayMs(code, context.peer, QDateTime::currentDateTimeUtc());

    offLoop(
        owner, delay, [hash, password] { return PasswordHasher::verify(hash, password); },
        [this, &context, reply, mailbox, ofThisPort, code](bool matches) {
            try {
                if (!matches || !ofThisPort) {
                    m_throttle.failed(code, context.peer, QDateTime::currentDateTimeUtc());
                    reply(answer(
                        {out(QStringLiteral("Idioma"), DataType::WideString, Direction::Output, QString()),
                         out(QStringLiteral("NombrePersona"), DataType::WideString, Direction::Result,
                             QString())}));
                    return;
                }
                m_throttle.succeeded(code, context.peer);
                QByteArray token;
                openSession(context, *mailbox, token);
                reply(answer({out(QStringLiteral("Idioma"), DataType::WideString, Direction::Output,
                                  mailbox->language),
                              out(QStringLiteral("NombrePersona"), DataType::WideString, Direction::Result,
                                  mailbox->owner)},
                             token));
            } catch (const Error& e) {
                // This runs from the event loop rather than inside call, so a thrown Error has to
                // be turned into an answer here.
                reply(remote::protocol::encodeError(remote::ErrorCode::ServerFailure, e.message()));
            }
        });
}

// Any session the context already had is deleted first, so signing in again replaces it. Only the
// token's hash is kept in the context and the database; the token itself goes back to the client.
void ServerMethods::openSession(SessionContext& context, const Mailbox& mailbox, QByteArray& token)
{
    if (!context.tokenHash.isEmpty())
        m_db.deleteSession(context.tokenHash);
    token = newSessionToken();
    context.mailbox = mailbox.code;
    context.tokenHash = tokenHash(token);
    // Zeroing lastSaved before saveSelections writes the new session row at once.
    context.lastSaved = 0;
    saveSelections(context);
}

// Does nothing without a session. The stored expiry is the save time plus SessionIdleSecs: saved
// at t, the session expires at t + 28800.
void ServerMethods::saveSelections(SessionContext& context)
{
    if (context.tokenHash.isEmpty())
        return;
    context.lastSaved = nowSecs();
    m_db.saveSession({context.tokenHash, context.mailbox, context.community, context.selections.toCbor(),
                      context.lastSaved + SessionIdleSecs});
}

// Rewrites the row at most once per minute of use: with lastSaved 1000, a touch at 1061 saves and
// one at 1060 does not.
void ServerMethods::touch(SessionContext& context)
{
    if (!context.tokenHash.isEmpty() && nowSecs() - context.lastSaved > 60)
        saveSelections(context);
}

// The stored session must be unexpired at the current time, of this port's community, and its
// mailbox must still exist. Zeroing lastSaved makes touch save immediately, which pushes the
// expiry forward.
bool ServerMethods::resume(SessionContext& context, const QByteArray& token)
{
    const auto stored = m_db.session(tokenHash(token), nowSecs());
    if (!stored || stored->community != context.community || !m_db.mailbox(stored->mailbox))
        return false;
    context.mailbox = stored->mailbox;
    context.tokenHash = stored->tokenHash;
    context.selections = Selections::fromCbor(stored->selections);
    context.lastSaved = 0;
    touch(context);
    return true;
}

// Removing the row makes the token unusable for resume; the selections stay in the context, but
// fetch rechecks them against the now empty mailbox.
void ServerMethods::endSession(SessionContext& context)
{
    if (!context.tokenHash.isEmpty())
        m_db.deleteSession(context.tokenHash);
    context.tokenHash.clear();
    context.mailbox.clear();
}

// Exact, case-sensitive comparison with the signed-in mailbox code.
void ServerMethods::checkOwnMailbox(const SessionContext& context, const QString& code) const
{
    if (code != context.mailbox)
        throw Error(QStringLiteral("Access denied: mailbox '%1' is not the one signed in").arg(code));
}

// Only records the selection; the rows come later from fetch with DataSetProviderMensajes, so the
// answer carries no parameters.
void ServerMethods::mensajesBuzon(QObject*, SessionContext& context, const Inputs& in, const Reply& reply)
{
    checkOwnMailbox(context, in.text("Buzon"));
    context.selections.messages = in.text("Buzon");
    saveSelections(context);
    reply(answer({}));
}

void ServerMethods::mensajesNoLeidosBuzon(QObject*, SessionContext& context, const Inputs& in,
                                          const Reply& reply)
{
    checkOwnMailbox(context, in.text("Buzon"));
    context.selections.unread = in.text("Buzon");
    saveSelections(context);
    reply(answer({}));
}

// On refusal the earlier document selection is left unchanged.
void ServerMethods::buscarDocumento(QObject*, SessionContext& context, const Inputs& in, const Reply& reply)
{
    const int message = in.integer("Cod_Mensaje");
    if (!m_db.messageBelongsTo(message, context.mailbox))
        throw Error(QStringLiteral("Access denied: message %1 is not in this mailbox").arg(message));
    context.selections.document = message;
    saveSelections(context);
    reply(answer({}));
}

// Only the port's own community is accepted, which lets fetch use this selection without checking
// it again.
void ServerMethods::busquedaComunidad(QObject*, SessionContext& context, const Inputs& in, const Reply& reply)
{
    const int community = in.integer("comunidad");
    if (community != context.community)
        throw Error(QStringLiteral("Access denied: community %1 is not this mailbox's").arg(community));
    context.selections.community = community;
    saveSelections(context);
    reply(answer({}));
}

// Allowed before sign-in, when saveSelections does nothing, so the flag then lives only in the
// context.
void ServerMethods::busquedaAdministrador(QObject*, SessionContext& context, const Inputs&,
                                          const Reply& reply)
{
    context.selections.administrator = true;
    saveSelections(context);
    reply(answer({}));
}

// The current password is verified on the pool after the throttle delay, and the new hash is made
// in the same job only when the new password is long enough. The shared_ptr carries that hash from
// the job to the continuation.
void ServerMethods::cambiarClaveBuzon(QObject* owner, SessionContext& context, const Inputs& in,
                                      const Reply& reply)
{
    const QString code = in.text("Buzon");
    checkOwnMailbox(context, code);
    const std::optional<Mailbox> mailbox = m_db.mailbox(code);
    if (!mailbox)
        throw Error(QStringLiteral("The mailbox '%1' no longer exists").arg(code));
    const QString current = in.text("ClaveActual");
    const QString wanted = in.text("NuevaClave");
    const int delay = m_throttle.delayMs(code, context.peer, QDateTime::currentDateTimeUtc());
    auto newHash = std::make_shared<QString>();
    const QString stored = mailbox->passwordHash;
    // Judged before the hash check but reported only after it: with a wrong current password the
    // reply names that fault even when the new password is too short. "abc12" (5) is refused,
    // "abc123" (6) accepted.
    const bool acceptable = wanted.size() >= 6;

    offLoop(
        owner, delay,
        [stored, current, wanted, acceptable, newHash] {
            if (!PasswordHasher::verify(stored, current))
                return false;
            if (acceptable)
                *newHash = PasswordHasher::hash(wanted);
            return true;
        },
        [this, &context, reply, code, newHash, acceptable](bool matches) {
            try {
                QString text;
                bool changed = false;
                // Every outcome is answered through TextoRdo with Rdo false or true rather than as
                // an error; only a wrong current password counts against the throttle.
                if (!matches) {
                    m_throttle.failed(code, context.peer, QDateTime::currentDateTimeUtc());
                    text = QStringLiteral("La clave actual no es correcta");
                } else if (!acceptable) {
                    text = QStringLiteral("La nueva clave es demasiado corta");
                } else {
                    m_db.setPasswordHash(code, *newHash);
                    // Whoever else was signed in with the old password is out.
                    m_db.deleteOtherSessions(code, context.tokenHash);
                    changed = true;
                    text = QStringLiteral("Clave cambiada");
                }
                reply(answer(
                    {out(QStringLiteral("TextoRdo"), DataType::WideString, Direction::InputOutput, text),
                     out(QStringLiteral("Rdo"), DataType::Boolean, Direction::Result, changed)}));
            } catch (const Error& e) {
                reply(remote::protocol::encodeError(remote::ErrorCode::ServerFailure, e.message()));
            }
        });
}

// Reasons 1 to 3 need a message of the signed-in mailbox; reasons 4 and 5 need message 0. Reason 4
// with message 0 is journaled, reason 4 with message 17 is refused.
void ServerMethods::ponerAcceso(QObject*, SessionContext& context, const Inputs& in, const Reply& reply)
{
    const int reason = in.integer("Motivo");
    const int message = in.integer("Mensaje");
    checkOwnMailbox(context, in.text("Buzon"));
    if (reason < 1 || reason > 5)
        throw Error(QStringLiteral("Unknown access reason %1").arg(reason));
    const bool aboutMessage = reason <= 3;
    if (aboutMessage ? !m_db.messageBelongsTo(message, context.mailbox) : message != 0)
        throw Error(QStringLiteral("Access denied: message %1 is not in this mailbox").arg(message));
    m_db.addJournalEntry(reason, message, context.mailbox, context.peer);
    reply(answer({}));
}

// The administrator provider comes before the sign-in check and returns an empty RowSet unless
// BusquedaAdministrador set the flag. For the others, a selection that does not match the
// signed-in mailbox is replaced by an empty code or -1 in the query.
QCborMap ServerMethods::fetch(SessionContext& context, const QString& provider)
{
    const Selections& s = context.selections;
    if (provider == u"DataSetProviderAdministrador")
        return remote::protocol::encode(s.administrator ? m_db.administrator() : remote::protocol::RowSet{});
    if (!context.signedIn())
        throw Error(notSignedIn());
    // Each provider checks its selection against the signed-in mailbox again,
    // since a continued session may carry selections from before.
    if (provider == u"DataSetProviderMensajes") {
        const bool own = s.messages == context.mailbox;
        return remote::protocol::encode(m_db.messages(own ? context.mailbox : QString(), false));
    }
    if (provider == u"DataSetProviderNoLeidos") {
        const bool own = s.unread == context.mailbox;
        return remote::protocol::encode(m_db.messages(own ? context.mailbox : QString(), true));
    }
    if (provider == u"DataSetProviderDocumentos") {
        const bool own = s.document && m_db.messageBelongsTo(*s.document, context.mailbox);
        return remote::protocol::encode(m_db.document(own ? *s.document : -1));
    }
    // No recheck here: busquedaComunidad stores only the port's community, and resume accepts only
    // sessions of that same community.
    if (provider == u"DataSetProviderComunidades")
        return remote::protocol::encode(m_db.community(s.community ? *s.community : -1));
    throw Error(QStringLiteral("Unknown provider '%1'").arg(provider));
}

} // namespace msgserver

/*
 * Sends each prepared mail through libcurl's SMTP on one handle that the client keeps, so the
 * relay connection may be reused from one mail to the next. send() sets every option for the mail
 * and points libcurl's callbacks at a Transfer that lives on the stack for that call. read() feeds
 * the content, debug() notes which command went out last, answer() keeps the relay's last reply
 * tagged with that command, and progress() gives up at a stop while data remains. After
 * curl_easy_perform, the per-mail options are cleared and Transfer::result turns the curl code,
 * the response code and the last answer into a SendResult.
 */
#include "messageserver/mail/SmtpClient.h"

#include "wire/Error.h"

#include <QUrl>
#include <curl/curl.h>

#include <cstring>
#include <mutex>

namespace msgserver {

namespace {

// Which command the relay's last answer answers.
enum class Stage { Session, Sender, Recipient, Data, Quit };

// Relay answers and error texts put in a SendResult are cut to this many characters.
constexpr int MaxAnswer = 300;

// curl_global_init must run once before any handle is made; call_once keeps that true even when
// clients are built on several threads.
void initialiseCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Makes a raw relay answer fit for one log line: decoded as UTF-8, trimmed, with control
// characters such as CR and LF turned into spaces, then cut to MaxAnswer.
QString printable(const QByteArray& bytes)
{
    QString text = QString::fromUtf8(bytes).trimmed();
    for (QChar& c : text) {
        if (c.category() == QChar::Other_Control)
            c = u' ';
    }
    return text.left(MaxAnswer);
}

} // namespace

// State of one send() call, shared by libcurl's callbacks through their user pointer; it refers to
// the caller's content and stop flag, so it must not outlive that call.
struct SmtpClient::Transfer {
    Transfer(const QByteArray& mail, const std::atomic<bool>& stopping) : content(mail), stop(stopping) {}

    const QByteArray& content;
    const std::atomic<bool>& stop;
    // Bytes of content handed to libcurl so far.
    qsizetype position = 0;
    // Set once read() has handed over the last byte; from then on a stop no longer aborts the
    // mail.
    bool dataDone = false;
    Stage stage = Stage::Session;       // of the last command sent
    Stage answerStage = Stage::Session; // of the last answer kept
    QByteArray lastAnswer;
    char error[CURL_ERROR_SIZE] = {};

    static size_t read(char* buffer, size_t size, size_t count, void* self)
    {
        auto* t = static_cast<Transfer*>(self);
        // Gives at most the buffer's size or what is left, and returning 0 tells libcurl the data
        // has ended. Example: 10000 bytes and a 16384-byte buffer give 10000 and set dataDone on
        // the first call, then 0 on the next.
        const size_t length = std::min<size_t>(size * count, size_t(t->content.size() - t->position));
        std::memcpy(buffer, t->content.constData() + t->position, length);
        t->position += qsizetype(length);
        t->dataDone = t->position == t->content.size();
        return length;
    }

    // The relay's answers come as header lines; the last line of the last
    // answer is the one that counts.
    static size_t answer(char* buffer, size_t size, size_t count, void* self)
    {
        auto* t = static_cast<Transfer*>(self);
        if (t->stage != Stage::Quit) { // the good-bye after a refusal is not the answer
            // Each line replaces the one before, so a multiline reply such as "250-..." then "250
            // ..." leaves its final line.
            t->lastAnswer = QByteArray(buffer, qsizetype(size * count));
            t->answerStage = t->stage;
        }
        return size * count;
    }

    // Installed after each mail, so answers that come later on the kept connection touch no
    // Transfer that is gone.
    static size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

    // The commands going out tell which one the next answer is for. (Their
    // text is not kept: AUTH carries the password.)
    static int debug(CURL*, curl_infotype type, char* data, size_t size, void* self)
    {
        if (type != CURLINFO_HEADER_OUT)
            return 0;
        auto* t = static_cast<Transfer*>(self);
        // Only the first ten bytes are copied, enough to match "MAIL FROM"; any other command,
        // AUTH included, counts as Session.
        const QByteArray command = QByteArray(data, qsizetype(std::min<size_t>(size, 10))).toUpper();
        if (command.startsWith("MAIL FROM"))
            t->stage = Stage::Sender;
        else if (command.startsWith("RCPT TO"))
            t->stage = Stage::Recipient;
        else if (command.startsWith("DATA"))
            t->stage = Stage::Data;
        else if (command.startsWith("QUIT"))
            t->stage = Stage::Quit;
        else
            t->stage = Stage::Session;
        return 0;
    }

    static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto* t = static_cast<Transfer*>(self);
        // Nonzero aborts with CURLE_ABORTED_BY_CALLBACK. Once dataDone is set, a stop is ignored,
        // so the relay's verdict on complete data is still awaited.
        return t->stop && !t->dataDone ? 1 : 0;
    }

    SendResult result(CURLcode code, long response) const
    {
        using Outcome = SendResult::Outcome;
        const QString said = printable(lastAnswer);
        // Cases are tried in order: success, stop, a refusal of this mail's recipient or data,
        // then relay-wide failures. For the third, the kept answer must begin with the response
        // code: "550 no such user" after RCPT TO with response 550 gives Refused, and a 451 gives
        // Deferred.
        if (code == CURLE_OK)
            return {Outcome::Accepted, said};
        if (code == CURLE_ABORTED_BY_CALLBACK)
            return {Outcome::Stopped,
                    QStringLiteral("given up at the server's stop before its data was sent")};
        // An answer to this mail's recipient or data refuses this mail only.
        if ((answerStage == Stage::Recipient || answerStage == Stage::Data) && response >= 400 &&
            response < 600 && lastAnswer.startsWith(QByteArray::number(response)))
            return {response >= 500 ? Outcome::Refused : Outcome::Deferred, said};
        if (code == CURLE_USE_SSL_FAILED)
            return {Outcome::RelayFailed,
                    QStringLiteral("the relay does not offer STARTTLS, which is required: nothing was sent")};
        // libcurl's error buffer is preferred, with its generic text for the code as fallback;
        // with a 4xx or 5xx response the relay's own answer leads and libcurl's text follows in
        // parentheses.
        QString why = QString::fromUtf8(error).trimmed();
        if (why.isEmpty())
            why = QString::fromUtf8(curl_easy_strerror(code));
        if (response >= 400 && !said.isEmpty())
            why = said + QStringLiteral(" (") + why + u')';
        return {Outcome::RelayFailed, why.left(MaxAnswer)};
    }
};

void RelaySettings::checkUrl(const QString& url)
{
    // StrictMode rejects malformed URLs rather than repairing them; only smtp or smtps with a host
    // pass.
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme();
    if (!parsed.isValid() || (scheme != u"smtp" && scheme != u"smtps") || parsed.host().isEmpty())
        throw remote::Error(QStringLiteral("--smtp needs smtp://HOST:PORT (STARTTLS, usually port 587) or "
                                           "smtps://HOST:PORT (usually port 465), not '%1'")
                                .arg(url));
    if (!parsed.userInfo().isEmpty())
        throw remote::Error(QStringLiteral("--smtp takes no user or password: give them with --smtp-user and "
                                           "--smtp-password-file"));
    if (!(parsed.path().isEmpty() || parsed.path() == u"/") || parsed.hasQuery() || parsed.hasFragment())
        throw remote::Error(QStringLiteral("--smtp takes a host and a port only, not '%1'").arg(url));
}

QString RelaySettings::describe() const
{
    return QUrl(url).toString(QUrl::RemoveUserInfo | QUrl::StripTrailingSlash);
}

SmtpClient::SmtpClient(const RelaySettings& relay) : m_relay(relay)
{
    initialiseCurl();
    // Made once and reused by each send(), so that libcurl can keep the relay connection open
    // between mails.
    m_curl = curl_easy_init();
    if (!m_curl)
        throw remote::Error(QStringLiteral("libcurl could not start"));
}

SmtpClient::~SmtpClient()
{
    // Cleaning up the handle closes any connection it keeps.
    curl_easy_cleanup(m_curl);
}

SendResult SmtpClient::send(const QString& recipient, const QByteArray& content,
                            const std::atomic<bool>& stop)
{
    CURL* curl = m_curl;
    Transfer transfer(content, stop);
    const QByteArray url = m_relay.url.toUtf8();
    const QByteArray from = '<' + m_relay.from.toUtf8() + '>';
    const QByteArray user = m_relay.user.toUtf8();
    const QByteArray password = m_relay.password.toUtf8();
    const QByteArray authorities = m_relay.caFile.toUtf8();
    // libcurl does not copy this list, so it is freed only after CURLOPT_MAIL_RCPT is reset below.
    curl_slist* recipients = curl_slist_append(nullptr, ('<' + recipient.toUtf8() + '>').constData());
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(curl, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    if (!authorities.isEmpty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, authorities.constData());
    // Without a user, no sign-in is attempted.
    if (!user.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
    }
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.constData());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(content.size()));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Transfer::read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::answer);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    // The debug callback is called only in verbose mode; it is how the stage of each answer is
    // known.
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &Transfer::debug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &transfer);
    // The progress callback, and with it the stop, works only while progress is on.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.error);
    // Keeps libcurl from using signals for its timeouts, as a threaded program needs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, ConnectSecs);
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, AnswerSecs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, MailSecs);
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, IdleSecs);
    const CURLcode code = curl_easy_perform(curl);
    long response = 0;
    // The code of the last reply; result() compares it with the answer kept.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
    // Nothing of this mail stays with the handle, which keeps the connection
    // (and says good-bye on it when it goes).
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::discard);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    // Freed only now that the handle no longer refers to it.
    curl_slist_free_all(recipients);
    return transfer.result(code, response);
}

} // namespace msgserver

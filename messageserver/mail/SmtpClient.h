#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <memory>

namespace msgserver {

// The relay that takes the notices, from `serve --smtp` and its companions.
struct RelaySettings {
    QString url;      // smtp://host[:port] (STARTTLS required) or smtps://host[:port]
    QString user;     // none when empty
    QString password; // from the password file
    QString caFile;   // the authorities to check the relay's certificate by; the system's when empty
    QString from;     // the sender's address

    // Throws remote::Error for a URL that is not one of the two forms.
    static void checkUrl(const QString& url);
    // The relay's host and port, for the log (no user, no password).
    QString describe() const;
};

// What the relay made of one mail.
struct SendResult {
    enum class Outcome {
        Accepted,    // the relay took it
        Refused,     // the relay refused this mail for good (5xx to its recipient or its data)
        Deferred,    // the relay refused this mail for now (4xx to its recipient or its data)
        RelayFailed, // no mail gets through now: no connection, no TLS, sign-in or sender refused
        Stopped,     // given up before the end of its data at a stop: not sent
    };
    Outcome outcome = Outcome::RelayFailed;
    QString answer; // the relay's last answer, or what went wrong
};

// One connection to the relay through libcurl's SMTP, kept open from one mail
// to the next. TLS throughout: STARTTLS is required on smtp://, and a relay
// that does not offer it is refused before anything else is said; the
// certificate is checked against the host's name. For one thread at a time.
class SmtpClient {
public:
    explicit SmtpClient(const RelaySettings& relay);
    ~SmtpClient();
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    // Sends one mail to one recipient. While the mail's data is not all out,
    // `stop` gives it up; once it is, the relay's answer is awaited.
    SendResult send(const QString& recipient, const QByteArray& content, const std::atomic<bool>& stop);

    // The seconds allowed for a connection, for each of the relay's answers
    // and for a whole mail.
    static constexpr long ConnectSecs = 30;
    static constexpr long AnswerSecs = 120;
    static constexpr long MailSecs = 300;
    // A connection idle this long is not used again (the relay may have
    // closed it).
    static constexpr long IdleSecs = 30;

private:
    struct Transfer;
    RelaySettings m_relay;
    void* m_curl = nullptr;
};

} // namespace msgserver

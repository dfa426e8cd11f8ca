// E-mail notices. Publishing one message to 5,000 mailboxes that all have an
// address (5,000 messages and 5,000 notices in one transaction) against the
// same publish to 5,000 mailboxes without one, interleaved. Then the 5,000
// notices delivered by serve's sender to a relay on loopback (aiosmtpd),
// against a plain libcurl loop that sends 5,000 mails of the same kind
// (same text, STARTTLS, sign-in, one connection kept open) to the same
// relay, interleaved; both rates are taken from the relay's clock, from the
// first mail's arrival to the last's.
// Goals: the publish with addresses at >= 0.8x the rate of the one without;
// the sender at >= 0.5x the plain loop's rate.
// Run: bench_notices [rounds, default 5]

#include "BenchHelp.h"
#include "BenchSupport.h"
#include "SmtpSink.h"
#include "TestServer.h"

#include "messageserver/core/PasswordHasher.h"
#include "messageserver/mail/NoticeMail.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QThread>

#include <curl/curl.h>

#include <cstring>
#include <functional>

namespace {

constexpr int Mailboxes = 5000;
constexpr quint16 RelayPort = 2587;
const QString Address = TestServer::uniqueAddress();
const QString RelayUser = QStringLiteral("avisos@tamarel.test");
const QString RelayPassword = QStringLiteral("clave-del-relay");

QString recipient(int n)
{
    return QStringLiteral("socio%1@example.org").arg(n);
}

// Community 7 with 5,000 mailboxes, with addresses or without.
void fill(TestServer& server, bool addresses)
{
    static const QString hash = msgserver::PasswordHasher::hash(QStringLiteral("secreto1"));
    server.addCommunity(7, QStringLiteral("Residencial Los Almendros"));
    server.db().transaction([&] {
        for (int n = 1; n <= Mailboxes; ++n) {
            server.db().addMailbox({QStringLiteral("x007%1").arg(n, 5, 10, QLatin1Char('0')).left(10), 7,
                                    QStringLiteral("Socio %1").arg(n), QStringLiteral("es"), hash,
                                    addresses ? recipient(n) : QString()});
        }
    });
}

// The publish command, whole, as the administrator runs it.
double publishMs(TestServer& server)
{
    QByteArray out, err;
    int code = -1;
    const double ms = bench::millisecondsOf([&] {
        code = TestServer::runCommand(
            {QStringLiteral("publish"), QStringLiteral("--db"), server.databasePath(),
             QStringLiteral("--community"), QStringLiteral("7"), QStringLiteral("--subject"),
             QStringLiteral("Convocatoria de junta ordinaria"), QStringLiteral("--type"), QStringLiteral("A"),
             QStringLiteral("--employee"), QStringLiteral("Lucía")},
            QByteArray(), &out, &err);
    });
    if (code != 0)
        std::fprintf(stderr, "publish failed: %s\n", err.constData());
    return ms;
}

// Mails per second at the relay, from the first arrival to the last; 0
// until all have come.
double arrivalRate(const SmtpSink& sink, int expected)
{
    const QList<QJsonObject> mails = sink.mails();
    if (mails.size() < expected)
        return 0;
    double first = mails.first().value(QStringLiteral("at")).toDouble();
    double last = first;
    for (const QJsonObject& mail : mails) {
        first = std::min(first, mail.value(QStringLiteral("at")).toDouble());
        last = std::max(last, mail.value(QStringLiteral("at")).toDouble());
    }
    return (expected - 1) / std::max(last - first, 1e-6);
}

double waitForArrivals(const SmtpSink& sink, int expected)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 600000) {
        if (const double rate = arrivalRate(sink, expected); rate > 0)
            return rate;
        QThread::msleep(200);
    }
    std::fprintf(stderr, "only %d of %d mails arrived\n", sink.count(), expected);
    return 0;
}

SmtpSink::Options relayOptions()
{
    SmtpSink::Options options;
    options.user = RelayUser;
    options.password = RelayPassword;
    options.light = true;
    return options;
}

struct Source {
    const QByteArray* mail;
    qsizetype position = 0;
};

size_t readMail(char* buffer, size_t size, size_t count, void* data)
{
    auto* source = static_cast<Source*>(data);
    const size_t length = std::min<size_t>(size * count, size_t(source->mail->size() - source->position));
    std::memcpy(buffer, source->mail->constData() + source->position, length);
    source->position += qsizetype(length);
    return length;
}

size_t ignore(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// The reference: one libcurl handle sending 5,000 mails in a row over one
// connection, as plainly as libcurl allows, with the relay's settings.
double plainLoopRate(const QByteArray& mail)
{
    SmtpSink sink(Address, RelayPort, relayOptions());
    sink.start();
    CURL* curl = curl_easy_init();
    const QByteArray url = sink.url().toUtf8();
    const QByteArray authorities = sink.certificatePath().toUtf8();
    const QByteArray user = RelayUser.toUtf8();
    const QByteArray password = RelayPassword.toUtf8();
    const QByteArray from = '<' + user + '>';
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_CAINFO, authorities.constData());
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.constData());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &readMail);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ignore);
    for (int n = 1; n <= Mailboxes; ++n) {
        const QByteArray to = '<' + recipient(n).toUtf8() + '>';
        curl_slist* recipients = curl_slist_append(nullptr, to.constData());
        Source source{&mail};
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
        curl_easy_setopt(curl, CURLOPT_READDATA, &source);
        if (const CURLcode code = curl_easy_perform(curl); code != CURLE_OK)
            std::fprintf(stderr, "plain loop: %s\n", curl_easy_strerror(code));
        curl_slist_free_all(recipients);
    }
    curl_easy_cleanup(curl);
    return waitForArrivals(sink, Mailboxes);
}

// serve's sender: the notices of one publish to 5,000 mailboxes.
double senderRate(const QStringList& options)
{
    SmtpSink sink(Address, RelayPort, relayOptions());
    sink.start();
    TestServer server(Address, TestServer::Engine::Sqlite);
    fill(server, true);
    QTemporaryDir dir;
    const QString passwordFile = dir.filePath(QStringLiteral("password"));
    QFile file(passwordFile);
    file.open(QIODevice::WriteOnly);
    file.write(RelayPassword.toUtf8());
    file.close();
    server.start(QStringList{QStringLiteral("--smtp"), sink.url(), QStringLiteral("--smtp-user"), RelayUser,
                             QStringLiteral("--smtp-password-file"), passwordFile,
                             QStringLiteral("--smtp-ca"), sink.certificatePath()} +
                 options);
    publishMs(server);
    return waitForArrivals(sink, Mailboxes);
}

// Each round starts with the other measure, so that neither always runs on a
// warmer machine.
void interleave(int round, const std::function<void()>& measure, const std::function<void()>& reference)
{
    if (round % 2 == 0) {
        measure();
        reference();
    } else {
        reference();
        measure();
    }
}

QByteArray sampleNotice()
{
    const msgserver::NoticeFacts facts{QStringLiteral("Socio 1"), QStringLiteral("Residencial Los Almendros"),
                                       QStringLiteral("A"), QStringLiteral("Convocatoria de junta ordinaria"),
                                       QDateTime::currentDateTime()};
    const msgserver::NoticeEnvelope envelope{RelayUser, recipient(1), "<tamarel-notice-1-1@tamarel.test>",
                                             QDateTime::currentDateTime()};
    return msgserver::composeNotice(msgserver::NoticeTexts::defaults(), facts, envelope);
}

} // namespace

int main(int argc, char** argv)
{
    if (bench::answeredHelp(
            argc, argv, "[ROUNDS]",
            "A publish to 5,000 mailboxes with e-mail addresses against the same publish without, "
            "and the\n5,000 notices delivered by the server's sender to a relay on loopback "
            "(aiosmtpd) against a\nplain libcurl loop to the same relay, interleaved over ROUNDS "
            "rounds (default 5). Prints\nfigures and ratios."))
        return 0;
    if (qEnvironmentVariableIsEmpty("TAMAREL_SERVER_BIN"))
        qputenv("TAMAREL_SERVER_BIN", TAMAREL_SERVER_PATH);
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 5;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // Publishing: each round adds one message per mailbox to both databases.
    TestServer withAddresses(Address, TestServer::Engine::Sqlite);
    TestServer without(Address, TestServer::Engine::Sqlite);
    fill(withAddresses, true);
    fill(without, false);
    QList<double> withMs, withoutMs;
    for (int round = 0; round < rounds; ++round) {
        interleave(
            round, [&] { withMs << publishMs(withAddresses); }, [&] { withoutMs << publishMs(without); });
        std::printf("publish round %d: with addresses %.0f ms, without %.0f ms\n", round + 1, withMs.last(),
                    withoutMs.last());
    }
    const double publishRatio = bench::median(withoutMs) / bench::median(withMs);
    std::printf("publish to %d mailboxes: with addresses %.0f ms (median), without %.0f ms: %.2fx the rate "
                "(goal >= 0.8x)\n\n",
                Mailboxes, bench::median(withMs), bench::median(withoutMs), publishRatio);
    std::fflush(stdout);

    // Delivery, with serve's defaults unless told otherwise.
    const QStringList senderOptions = qEnvironmentVariableIsSet("TAMAREL_BENCH_CONNECTIONS")
                                          ? QStringList{QStringLiteral("--smtp-connections"),
                                                        qEnvironmentVariable("TAMAREL_BENCH_CONNECTIONS")}
                                          : QStringList();
    const QByteArray mail = sampleNotice();
    QList<double> plain, sender;
    for (int round = 0; round < rounds; ++round) {
        interleave(
            round, [&] { sender << senderRate(senderOptions); }, [&] { plain << plainLoopRate(mail); });
        std::printf("delivery round %d: sender %.0f mails/s, plain libcurl loop %.0f mails/s\n", round + 1,
                    sender.last(), plain.last());
        std::fflush(stdout);
    }
    const double deliveryRatio = bench::median(sender) / bench::median(plain);
    std::printf("%d notices to a relay on loopback: sender %.0f mails/s (median), plain libcurl loop %.0f "
                "mails/s: %.2fx (goal >= 0.5x); a mail is %lld bytes\n",
                Mailboxes, bench::median(sender), bench::median(plain), deliveryRatio,
                (long long)mail.size());
    curl_global_cleanup();
    return 0;
}

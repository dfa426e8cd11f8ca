// Encrypted connections: real TLS handshakes on loopback with certificates
// made by the test; refused certificates each with its reason and nothing of
// the login sent; the server's rules for starting, caps and time limits.

#include "ClientFixture.h"
#include "TestCertificates.h"
#include "TestHelpers.h"

#include "app/AppPaths.h"
#include "login/PantClave.h"
#include "remote/TlsPolicy.h"
#include "wire/Error.h"
#include "wire/Frame.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace TestHelpers;
using remote::DataType;
using remote::TlsPolicy;
using remote::protocol::Direction;
using remote::protocol::Param;
using TestCertificates::Made;

namespace {

// Every TestServer built by server() listens on Address at port 9087, and each certificate made
// for Address carries it as its name. The tests that write empty settings rely on this host being
// one the policy leaves in clear text.
const QString Address = TestServer::uniqueAddress();
// The probes (ProbeServer, ThreadPeer, OpensslServer) all listen on ProbeAddress at port 9087, and
// every probe-* certificate names it. A probe therefore never needs the TestServer's address or
// its certificates.
const QString ProbeAddress = TestServer::uniqueAddress(1);
// Code and Password are the one mailbox that server() creates. validate(), pressLogin() and the
// raw peers sign in with them.
const QString Code = QStringLiteral("A0870001");
const QString Password = QStringLiteral("secreto1");

// Builds `size` bytes in which byte i is (i*13 + i/4099) & 0xff, then overwrites the start with
// "%PDF-1.7". The i/4099 term shifts the pattern every 4099 bytes, so bytes read from a wrong
// offset that is a multiple of 256 still compare different. Example: i = 5000 gives 65000 + 1 =
// 65001, and 65001 & 0xff = 233.
QByteArray document(qint64 size)
{
    // Uninitialized costs nothing here because the loop below writes every byte.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 13 + i / 4099) & 0xff);
    // Exactly 8 bytes are replaced by 8, so the result keeps its length of `size`.
    bytes.replace(0, 8, "%PDF-1.7");
    return bytes;
}

// What a failure was: its class and message, so that a test asserts the
// kind of a failure rather than how long it took.
QString failureOf(const std::function<void()>& work)
{
    // Runs `work` and turns a remote error into "kind: message". The clauses are tried in order,
    // so a class listed earlier is reported under its own prefix even if it also derives from a
    // later one. remote::Error catches whatever remote error the first three did not. Exceptions
    // of any other type are not caught here and leave the test function. The "tls: ..." rows of
    // policyFromSettings are compared against exactly this form.
    try {
        work();
    } catch (const remote::TlsError& e) {
        return QStringLiteral("tls: ") + e.message();
    } catch (const remote::ConnectionError& e) {
        return QStringLiteral("connection: ") + e.message();
    } catch (const remote::ServerError& e) {
        return QStringLiteral("server: ") + e.message();
    } catch (const remote::Error& e) {
        return QStringLiteral("other: ") + e.message();
    }
    return QStringLiteral("none");
}

// A TLS server that completes handshakes and counts the bytes that arrive
// inside them; it never speaks the protocol. It runs on a thread of its own
// while the client blocks.
class ProbeServer {
public:
    // Starts the thread and moves a bare QObject onto it, then creates the server inside it with a
    // blocking queued call. The QSslServer and every socket it accepts therefore live on m_thread
    // and emit their signals there. The constructor returns only once listen() has answered. The
    // lambda may take the paths by reference because the blocking call returns before the
    // constructor does.
    ProbeServer(const QString& certificatePath, const QString& keyPath)
    {
        m_thread.start();
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
        QMetaObject::invokeMethod(
            m_context, [&] { m_listening = listen(certificatePath, keyPath); }, Qt::BlockingQueuedConnection);
    }
    ~ProbeServer()
    {
        // Deletes m_context on the thread that owns it, which also deletes the server, its child.
        // Accepted sockets are created as children of the server, so they go with it. Only after
        // that is the event loop stopped and the thread joined.
        QMetaObject::invokeMethod(
            m_context, [this] { delete m_context; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    // The counters are atomics because the handlers on m_thread write them while the test thread
    // reads them, often while polling with QTRY_COMPARE.
    bool listening() const { return m_listening; }
    int handshakesBegun() const { return m_begun; }
    // Connections closed, in their handshake or after it.
    int ended() const { return m_ended; }
    qint64 bytesReceived() const { return m_received; }

private:
    // Runs on m_thread. It reports false only when the key file cannot be opened or the listen
    // call fails.
    bool listen(const QString& certificatePath, const QString& keyPath)
    {
        auto* server = new QSslServer(m_context);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificateChain(QSslCertificate::fromPath(certificatePath));
        QFile key(keyPath);
        if (!key.open(QIODevice::ReadOnly))
            return false;
        // The key is read as an elliptic-curve key, and refusedCertificates never hands this probe
        // probe-self-rsa.
        configuration.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
        // The probe asks the client for no certificate, so only the client's checks can refuse a
        // handshake.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        server->setSslConfiguration(configuration);
        // startedEncryptionHandshake counts an attempt before any certificate decision.
        // errorOccurred counts a connection that failed inside its handshake, while the
        // disconnected handler below counts one that closed after it. Both feed m_ended, so
        // refusedCertificates expects exactly one end either way.
        QObject::connect(server, &QSslServer::startedEncryptionHandshake, server, [this] { ++m_begun; });
        QObject::connect(server, &QSslServer::errorOccurred, server, [this] { ++m_ended; });
        // m_received sums the decrypted bytes read from each accepted socket. refusedCertificates
        // expects it to stay 0, meaning nothing of the login ever arrived inside the encryption.
        QObject::connect(server, &QTcpServer::pendingConnectionAvailable, server, [this, server] {
            // Drains every pending connection, since one signal may stand for more than one
            // socket.
            while (QTcpSocket* socket = server->nextPendingConnection()) {
                QObject::connect(socket, &QIODevice::readyRead, socket,
                                 [this, socket] { m_received += socket->readAll().size(); });
                QObject::connect(socket, &QAbstractSocket::disconnected, socket, [this] { ++m_ended; });
            }
        });
        // Port 9087 is the port every helper here uses and the port validate() gives the client.
        return server->listen(QHostAddress(ProbeAddress), 9087);
    }

    QThread m_thread;
    // m_context has no parent. It is deleted by hand, on m_thread, in the destructor.
    QObject* m_context = nullptr;
    bool m_listening = false;
    std::atomic<int> m_begun{0};
    std::atomic<int> m_ended{0};
    std::atomic<qint64> m_received{0};
};

// Blocking frames over a socket, for a peer on a thread without an event loop.
QCborValue readMessage(QTcpSocket& socket, remote::FrameReader& reader)
{
    // Returns the first complete frame's decoded payload and waits only when the reader holds no
    // whole frame. bytesAvailable is checked first, so bytes the socket has already buffered are
    // taken without waiting for new ones. A null QCborValue means ten seconds passed with nothing
    // new, or the socket failed.
    for (;;) {
        if (auto payload = reader.next())
            return remote::decodePayload(*payload);
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(10000))
            return QCborValue();
        reader.append(socket.readAll());
    }
}

// What an `openssl s_client` of the test's own gets from the server at
// `address`: "TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256", or "refused".
QString opensslClient(const QString& address, const QStringList& options)
{
    // Runs `openssl s_client -connect address:9087 -brief` plus the row's options. The result is
    // the handshake's "version suite", or one of the markers "refused", "hung" or "no openssl
    // program".
    QProcess client;
    client.start(QStringLiteral("openssl"),
                 QStringList{QStringLiteral("s_client"), QStringLiteral("-connect"),
                             address + QStringLiteral(":9087"), QStringLiteral("-brief")} +
                     options);
    if (!client.waitForStarted())
        return QStringLiteral("no openssl program");
    // Closing its standard input gives s_client the end of its input, so it finishes after the
    // handshake instead of waiting for typed data.
    client.closeWriteChannel();
    // Thirty seconds at most. kill() is followed by a wait so the process is reaped before "hung"
    // is returned.
    if (!client.waitForFinished(30000)) {
        client.kill();
        client.waitForFinished();
        return QStringLiteral("hung");
    }
    // Both channels are joined, so a field is found whichever channel carries it.
    const QString said = QString::fromUtf8(client.readAllStandardError() + client.readAllStandardOutput());
    // Any output without "CONNECTION ESTABLISHED" counts as refused, whatever the cause.
    if (!said.contains(QStringLiteral("CONNECTION ESTABLISHED")))
        return QStringLiteral("refused");
    // section(name, 1, 1) takes what follows the first `name`, and the second section keeps only
    // its first line. Example: "Protocol version: TLSv1.3\nCiphersuite: TLS_AES_128_GCM_SHA256"
    // yields "TLSv1.3 TLS_AES_128_GCM_SHA256". A field that is absent becomes an empty string.
    const auto field = [&](const QString& name) {
        return said.section(name, 1, 1).section(u'\n', 0, 0).trimmed();
    };
    return field(QStringLiteral("Protocol version: ")) + u' ' + field(QStringLiteral("Ciphersuite: "));
}

// openssl's options for TLS 1.2 with that one suite.
QStringList tls12(const char* suite)
{
    // -cipher sets only TLS 1.2 and older suites in openssl, so -tls1_2 is forced as well;
    // otherwise TLS 1.3 could be negotiated and the row's suite would go untested.
    return {QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), QString::fromLatin1(suite)};
}

// A TLS client of the test's own, on a blocking socket of its own, so that
// it can also write bytes that are no TLS record under the encryption.
class RawTlsClient {
public:
    // The receive timeout is set before connecting, so every later SSL_read on this socket gives
    // up after ten seconds. If the context cannot be made or connect fails, no SSL object is
    // created and encrypted() stays false. The peer's certificate is not checked, since the tests
    // only need an encrypted channel to this server.
    explicit RawTlsClient(const QString& address)
    {
        m_context = SSL_CTX_new(TLS_client_method());
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9087);
        ::inet_pton(AF_INET, address.toLatin1().constData(), &to.sin_addr);
        const timeval limit{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (!m_context || ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            return;
        SSL_CTX_set_verify(m_context, SSL_VERIFY_NONE, nullptr);
        m_ssl = SSL_new(m_context);
        SSL_set_fd(m_ssl, m_fd);
        // SSL_connect runs the whole handshake on the blocking socket, and only a result of 1 is
        // success.
        m_encrypted = SSL_connect(m_ssl) == 1;
    }
    ~RawTlsClient()
    {
        SSL_free(m_ssl);
        SSL_CTX_free(m_context);
        ::close(m_fd);
    }

    bool encrypted() const { return m_encrypted; }
    // SSL_write encrypts `plain` into records, and a positive result means the data went out.
    bool send(const QByteArray& plain) { return SSL_write(m_ssl, plain.constData(), int(plain.size())) > 0; }
    // Written as they are, beside the encryption.
    void sendRaw(const QByteArray& bytes)
    {
        ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    }
    // What the server sent, decrypted; "closed" once it has closed, "silent"
    // when nothing came for ten seconds.
    QByteArray receive()
    {
        char buffer[4096];
        // One SSL_read returns at most 4096 decrypted bytes, so a long answer needs several calls.
        // The tests read only a short hello with it.
        const int got = SSL_read(m_ssl, buffer, sizeof buffer);
        if (got > 0)
            return QByteArray(buffer, got);
        // When SO_RCVTIMEO expires, the blocking read reports SSL_ERROR_WANT_READ, which maps to
        // "silent". Every other failure maps to "closed", including the peer's close_notify, a
        // reset or a fatal alert.
        return SSL_get_error(m_ssl, got) == SSL_ERROR_WANT_READ ? QByteArray("silent") : QByteArray("closed");
    }

private:
    // The destructor frees the SSL object before the context it was made from, then closes the
    // socket.
    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
    int m_fd = -1;
    bool m_encrypted = false;
};

// A server of the test's own on the probe's address, for one connection:
// `serve` has the accepted socket (reads on it give up after ten seconds)
// on a thread of its own, and the socket is closed when it returns.
class ThreadPeer {
public:
    // SO_REUSEADDR lets successive rows bind ProbeAddress:9087 again while an earlier connection
    // there may still linger in TIME_WAIT. With a backlog of 1 and one accept, the peer serves
    // exactly one connection.
    explicit ThreadPeer(std::function<void(int)> serve)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(9087);
        ::inet_pton(AF_INET, ProbeAddress.toLatin1().constData(), &at.sin_addr);
        m_listening = ::bind(m_listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                      ::listen(m_listener, 1) == 0;
        if (!m_listening)
            return;
        // `serve` is copied into the thread, and `this` stays valid because the destructor joins
        // the thread before the members go.
        m_thread = std::thread([this, serve] {
            // Blocks until a client arrives. If the destructor shuts the listener first, accept
            // fails and `serve` is never called.
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                return;
            // Each recv in `serve` waits at most ten seconds, which bounds how long a test can
            // hang on a silent client.
            const timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            serve(fd);
            ::close(fd);
        });
    }
    // Shutting the listener down wakes an accept that no client reached. The join then waits for
    // `serve`, which can last until the client closes or a ten-second read gives up.
    ~ThreadPeer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }

    bool listening() const { return m_listening; }

private:
    int m_listener = -1;
    bool m_listening = false;
    std::thread m_thread;
};

// Waits on a peer's socket until the client goes (or ten seconds pass).
void untilTheClientGoes(int fd)
{
    // recv returns 0 at an orderly close and -1 on an error or once ThreadPeer's ten-second
    // timeout expires; either ends the wait. Whatever the client sends meanwhile is discarded.
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
}

// Goodbye sends TLS's close_notify before the socket closes. Close lets ThreadPeer close the
// socket with no alert. ForgedRecord writes bytes that no key made and keeps the socket open.
enum class TlsEnd { Goodbye, Close, ForgedRecord };

// A TLS server's serving: the handshake, `plain` under the encryption, and
// then the end that `end` says.
std::function<void(int)> servingTls(const QString& certificatePath, const QString& keyPath,
                                    const QByteArray& plain, TlsEnd end)
{
    // Captures by value because the lambda runs later on ThreadPeer's thread, after servingTls has
    // returned and its arguments are gone.
    return [=](int fd) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        // `ready` requires the context, the certificate chain and the PEM key to have loaded;
        // otherwise no SSL object is made and the condition below fails at once.
        const bool ready =
            context &&
            SSL_CTX_use_certificate_chain_file(context, QFile::encodeName(certificatePath).constData()) ==
                1 &&
            SSL_CTX_use_PrivateKey_file(context, QFile::encodeName(keyPath).constData(), SSL_FILETYPE_PEM) ==
                1;
        SSL* ssl = ready ? SSL_new(context) : nullptr;
        // The end is acted on only after the handshake and the full write of `plain` succeed. Any
        // failure skips straight to freeing.
        if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1 &&
            SSL_write(ssl, plain.constData(), int(plain.size())) > 0) {
            // SSL_shutdown sends close_notify once and does not wait for the client's own.
            if (end == TlsEnd::Goodbye)
                SSL_shutdown(ssl);
            if (end == TlsEnd::ForgedRecord) {
                // Application data of 32 bytes that no key made.
                QByteArray forged("\x17\x03\x03\x00\x20", 5);
                forged.append(QByteArray(32, 'x'));
                ::send(fd, forged.constData(), size_t(forged.size()), MSG_NOSIGNAL);
                // Keeps the socket open so that the client must end because of the forged record
                // itself, not because of a close that follows it.
                untilTheClientGoes(fd);
            }
        }
        // Both are freed on every path; ssl is null whenever the handshake was never tried.
        SSL_free(ssl);
        SSL_CTX_free(context);
    };
}

// An `openssl s_server` of the test's own on the probe's address, for one
// connection, tracing what it receives.
class OpensslServer {
public:
    // -naccept 1 makes s_server stop after one connection, and -trace prints every message it
    // receives, which offered() parses. When the options contain -nocert, no certificate or key is
    // passed.
    OpensslServer(const QString& certificate, const QString& key, const QStringList& options)
    {
        QStringList arguments{
            QStringLiteral("s_server"), QStringLiteral("-accept"), ProbeAddress + QStringLiteral(":9087"),
            QStringLiteral("-naccept"), QStringLiteral("1"),       QStringLiteral("-trace")};
        if (!options.contains(QStringLiteral("-nocert")))
            arguments << QStringLiteral("-cert") << certificate << QStringLiteral("-key") << key;
        // Its standard input stays open: at its end, s_server would stop.
        m_process.start(QStringLiteral("openssl"), arguments + options);
    }
    // Killed rather than awaited, because a server that never got a connection would otherwise
    // wait indefinitely.
    ~OpensslServer()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

    // Whether it listens (it says ACCEPT).
    bool listening()
    {
        // Polls the output 100 ms at a time for up to 20 s and gives up as soon as the process has
        // stopped. m_said keeps everything read, so offered() later parses the whole trace from
        // its start.
        QElapsedTimer clock;
        clock.start();
        while (!m_said.contains("ACCEPT") && clock.elapsed() < 20000) {
            if (m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(100);
            m_said += m_process.readAll();
        }
        return m_said.contains("ACCEPT");
    }

    // The cipher suites of the ClientHello that it received, once it is done.
    QStringList offered()
    {
        // The end of input is what stops s_server, so its whole trace, hello included, is written
        // before the parse.
        m_process.closeWriteChannel();
        m_process.waitForFinished(20000);
        m_said += m_process.readAll();
        QStringList suites;
        const QStringList lines = QString::fromUtf8(m_said).split(u'\n');
        // indexOf with a regular expression needs the whole line to match. start is -1 when the
        // trace has no such line, so the loop runs zero times and the list comes back empty.
        const qsizetype start =
            lines.indexOf(QRegularExpression(QStringLiteral("\\s*cipher_suites \\(len=.*"))); // whole lines
        static const QRegularExpression suite(
            QStringLiteral("^\\s*\\{0x[0-9A-F]{2}, 0x[0-9A-F]{2}\\} (\\S+)$"));
        // Takes the following lines while they have the shape "{0xAB, 0xCD} NAME" with upper-case
        // digits, keeping NAME. The first line of another shape ends the list.
        for (qsizetype i = start + 1; start >= 0 && i < lines.size(); ++i) {
            const QRegularExpressionMatch match = suite.match(lines[i]);
            if (!match.hasMatch())
                break;
            suites << match.captured(1);
        }
        return suites;
    }

private:
    QProcess m_process;
    QByteArray m_said;
};

// Waits up to ten seconds for the write to leave the socket. A thread without an event loop would
// otherwise leave it in Qt's buffer.
void sendMessage(QTcpSocket& socket, const QCborMap& message)
{
    socket.write(remote::encodeFrame(message));
    socket.waitForBytesWritten(10000);
}

// A WideString input parameter, as the raw peer's ValidarBuzon call passes Buzon and clave.
Param text(const char* name, const QString& value)
{
    return Param{QString::fromLatin1(name), DataType::WideString, Direction::Input, value};
}

} // namespace

// Lets TlsEnd serve as a QTest data column and be read with QFETCH.
Q_DECLARE_METATYPE(TlsEnd)

class TestTls : public QObject {
    Q_OBJECT

private:
    // m_dir holds every certificate, key, settings copy and saved document made during the run.
    QTemporaryDir m_dir;
    // m_made maps each name to what TestCertificates made. made() looks up issuers here, and rows
    // read fingerprints and keys from it.
    QHash<QString, Made> m_made;
    // One client per test function. server() creates it and cleanup() drops it.
    std::unique_ptr<ClientFixture> m_client;
    // m_boxes points into m_client and is valid only while m_client lives, so cleanup() clears
    // both together.
    QList<MessageBoxes::Shown>* m_boxes = nullptr;

    // Every name maps to NAME.crt and NAME.key in m_dir. authorities() is the root's certificate,
    // the only authority the client is told to trust.
    QString certificate(const QString& name) const { return m_dir.filePath(name + QStringLiteral(".crt")); }
    QString key(const QString& name) const { return m_dir.filePath(name + QStringLiteral(".key")); }
    QString authorities() const { return certificate(QStringLiteral("root")); }

    // An issuer must be made before the certificates it signs: QHash::operator[] would otherwise
    // hand over a default-constructed entry. The certificate and key are saved to disk first and
    // then recorded under `name`.
    void made(const QString& name, const TestCertificates::Request& request,
              const QString& issuer = QString())
    {
        const Made m = TestCertificates::make(request, issuer.isEmpty() ? nullptr : &m_made[issuer]);
        m.save(certificate(name), key(name));
        m_made.insert(name, m);
    }

    // The certificate and key options that every TLS start of the TestServer passes.
    QStringList tlsArguments(const QString& name) const
    {
        return {QStringLiteral("--tls-cert"), certificate(name), QStringLiteral("--tls-key"), key(name)};
    }

    // A signed-in client's server with one mailbox, not yet started.
    TestServer& server(const QString& address = Address)
    {
        // Replaces any earlier fixture and refreshes m_boxes to match. The server gets community
        // 87 and the mailbox but is not started; each caller starts it with or without TLS
        // arguments.
        m_client = std::make_unique<ClientFixture>(address);
        m_boxes = &m_client->boxes();
        m_client->server().addCommunity(87);
        m_client->server().addMailbox(Code, Password, QStringLiteral("María"));
        return m_client->server();
    }

    TClientModule1& module() { return m_client->module(); }

    // Rewrites the whole file. `extra` is appended as it is, so each row's settings carry their
    // own trailing newline. signInListAndDocumentOverTls compares the file against exactly this
    // layout.
    void writeSettings(const QString& host, const QByteArray& extra)
    {
        setContents(AppPaths::settingsFile(), "[Conexion]\nServidor=" + host.toUtf8() + "\n" + extra);
    }

    // The login window's OK press; the boxes it showed.
    QStringList pressLogin()
    {
        // Cleared first so that only the boxes this press produced are returned.
        m_boxes->clear();
        TPtClave login;
        // The global points at the login window only while the click runs and is reset before the
        // window goes out of scope.
        PtClave = &login;
        login.EditUsuario->setText(Code);
        login.EditClave->setText(Password);
        QTest::mouseClick(login.OKBtn, Qt::LeftButton);
        PtClave = nullptr;
        QStringList texts;
        for (const auto& box : std::as_const(*m_boxes))
            texts << box.text;
        return texts;
    }

    void validate()
    {
        // Fills the sign-in parameters and the connection's Port, then executes. The connection it
        // opens follows the settings file that the test wrote.
        remote::ServerMethod& v = module().SqlServerMethodValidarBuzon;
        v.param(QStringLiteral("Clave")).setValue(Password);
        v.param(QStringLiteral("Buzon")).setValue(Code);
        module().SQLConnection1.params().setValue(QStringLiteral("Port"), QStringLiteral("9087"));
        v.execute();
    }

    // Runs MensajesBuzon for the mailbox, opening a new connection if the earlier one was lost.
    void listMessages()
    {
        module().SqlServerMethodMensajesBuzon.param(QStringLiteral("Buzon")).setValue(Code);
        module().SqlServerMethodMensajesBuzon.execute();
    }

private slots:
    // Makes every certificate once for the whole run. The root comes first, then the intermediate
    // it issues, so made() finds each issuer. Certificates named for Address serve the TestServer,
    // the probe-* ones serve the probes, and "unrelated" lends only its fingerprint and key.
    void initTestCase()
    {
        QVERIFY2(QSslSocket::supportsSsl(), "Qt has no TLS backend here");
        QVERIFY(m_dir.isValid());
        made(QStringLiteral("root"), {{QStringLiteral("Tamarel test root")}, -1, 60, true});
        made(QStringLiteral("intermediate"), {{QStringLiteral("Tamarel test intermediate")}, -1, 60, true},
             QStringLiteral("root"));
        made(QStringLiteral("through-intermediate"), {{Address}}, QStringLiteral("intermediate"));
        made(QStringLiteral("self"), {{Address}});
        made(QStringLiteral("self-rsa"), {{Address}, -1, 30, false, true});
        made(QStringLiteral("unrelated"), {{QStringLiteral("unrelated.example")}});
        made(QStringLiteral("expired"), {{Address}, -30, -1}, QStringLiteral("root"));
        made(QStringLiteral("future"), {{Address}, 1, 30}, QStringLiteral("root"));
        made(QStringLiteral("probe-self"), {{ProbeAddress}});
        made(QStringLiteral("probe-trusted"), {{ProbeAddress}}, QStringLiteral("root"));
        made(QStringLiteral("probe-other-name"), {{QStringLiteral("otro.example")}}, QStringLiteral("root"));
        made(QStringLiteral("probe-expired"), {{ProbeAddress}, -30, -1}, QStringLiteral("root"));
        made(QStringLiteral("probe-expired-self"), {{ProbeAddress}, -30, -1});
        made(QStringLiteral("probe-future"), {{ProbeAddress}, 1, 30}, QStringLiteral("root"));
        made(QStringLiteral("probe-self-rsa"), {{ProbeAddress}, -1, 30, false, true});
        // No test looks at the system's trust store.
        remote::setTrustedAuthoritiesForTesting(authorities());
    }

    // Hands the trust setting an empty path once every test has run.
    void cleanupTestCase() { remote::setTrustedAuthoritiesForTesting(QString()); }

    // Runs after each test function. Resetting the client drops the fixture, and clearing the
    // system settings file keeps theSystemWideFingerprintApplies from reaching later tests.
    void cleanup()
    {
        m_client.reset();
        m_boxes = nullptr;
        AppPaths::setSystemSettingsFileForTesting(QString());
    }

    // Which protection the settings choose, and which values they refuse.
    void policyFromSettings_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("huella");
        QTest::addColumn<QString>("cifrado");
        QTest::addColumn<QString>("expected");
        // pin is a well-formed fingerprint used only as input text. bare is the same 64 digits
        // with the colons removed and in lower case. The bad rows cut it to 63 digits, lengthen it
        // to 65, make its first digit 'g', and cut it to 40 digits.
        const QString pin =
            QStringLiteral("79:7C:90:A8:15:F7:41:E4:E5:6A:E9:F8:99:37:88:96:14:7A:82:2F:BC:5E:B1:"
                           "D4:57:C4:43:A3:36:A1:92:C0");
        const QString bare = QString(pin).remove(u':').toLower();
        const QString badHuella =
            QStringLiteral("tls: La huella (Huella=) de la configuración no es válida: son "
                           "64 cifras hexadecimales, con o sin dos puntos entre cada par");
        // The rows expect plain for loopback hosts in any spelling and verified for every other
        // name or address, even "127.example.org". Cifrado= turns plain into verified and verified
        // into plain, tolerating spaces, case and the accent. A valid Huella= gives pinned even
        // against Cifrado=No.
        QTest::newRow("loopback address") << "127.0.0.1"
                                          << ""
                                          << ""
                                          << "plain";
        QTest::newRow("another loopback address") << "127.45.6.7"
                                                  << ""
                                                  << ""
                                                  << "plain";
        QTest::newRow("IPv6 loopback") << "::1"
                                       << ""
                                       << ""
                                       << "plain";
        QTest::newRow("localhost") << "LocalHost"
                                   << ""
                                   << ""
                                   << "plain";
        QTest::newRow("a name") << "buzon.example.org"
                                << ""
                                << ""
                                << "verified";
        QTest::newRow("a name that starts like loopback") << "127.example.org"
                                                          << ""
                                                          << ""
                                                          << "verified";
        QTest::newRow("an address") << "192.0.2.7"
                                    << ""
                                    << ""
                                    << "verified";
        QTest::newRow("Cifrado=No beyond loopback") << "192.0.2.7"
                                                    << ""
                                                    << "no"
                                                    << "plain";
        QTest::newRow("Cifrado=Si on loopback") << "127.0.0.1"
                                                << ""
                                                << " Si "
                                                << "verified";
        QTest::newRow("Cifrado=Sí") << "127.0.0.1"
                                    << ""
                                    << "SÍ"
                                    << "verified";
        QTest::newRow("fingerprint with colons") << "192.0.2.7" << pin << ""
                                                 << "pinned";
        QTest::newRow("fingerprint bare, lower case, on loopback") << "127.0.0.1" << bare << ""
                                                                   << "pinned";
        QTest::newRow("a fingerprint wins over Cifrado=No") << "192.0.2.7" << pin << "No"
                                                            << "pinned";
        QTest::newRow("fingerprint one digit short") << "127.0.0.1" << bare.left(63) << "" << badHuella;
        QTest::newRow("fingerprint one digit long") << "127.0.0.1" << bare + u'0' << "" << badHuella;
        QTest::newRow("fingerprint not hexadecimal")
            << "127.0.0.1" << QString(bare).replace(0, 1, u'g') << "" << badHuella;
        QTest::newRow("fingerprint of SHA-1 length") << "127.0.0.1" << bare.left(40) << "" << badHuella;
        QTest::newRow("unknown Cifrado")
            << "127.0.0.1"
            << ""
            << "Quizás"
            << "tls: El valor 'Quizás' de Cifrado= en la configuración no es válido: escriba Si o No";
        QTest::newRow("Cifrado as a number")
            << "192.0.2.7"
            << ""
            << "1"
            << "tls: El valor '1' de Cifrado= en la configuración no es válido: escriba Si o No";
    }

    void policyFromSettings()
    {
        QFETCH(QString, host);
        QFETCH(QString, huella);
        QFETCH(QString, cifrado);
        QFETCH(QString, expected);
        // Default-constructed here and overwritten inside the lambda only when choose() returns.
        TlsPolicy policy;
        const QString failure = failureOf([&] { policy = TlsPolicy::choose(host, huella, cifrado); });
        // Error rows compare the whole message, "tls: " prefix included, and check nothing else.
        if (expected.startsWith(u"tls: ")) {
            QCOMPARE(failure, expected);
            return;
        }
        QCOMPARE(failure, QStringLiteral("none"));
        static const QHash<QString, TlsPolicy::Mode> modes = {
            {QStringLiteral("plain"), TlsPolicy::Mode::Plain},
            {QStringLiteral("verified"), TlsPolicy::Mode::Verified},
            {QStringLiteral("pinned"), TlsPolicy::Mode::Pinned}};
        QCOMPARE(policy.mode, modes.value(expected));
        // A pinned policy holds the fingerprint as bytes: the 64 hex digits become 32 bytes, the
        // same whether they were written with colons or bare and in lower case. Other modes hold
        // an empty array.
        QCOMPARE(policy.fingerprint, expected == u"pinned"
                                         ? QByteArray::fromHex(QString(huella).remove(u':').toLatin1())
                                         : QByteArray());
    }

    // Sign-in, the message list and a document of several chunks, byte for
    // byte, over each kind of checked TLS.
    void signInListAndDocumentOverTls_data()
    {
        QTest::addColumn<QString>("served");
        QTest::addColumn<QByteArray>("settings");
        // fingerprint() comes with colons between pairs. The RSA row strips them and lowers the
        // case to show that form is accepted too.
        const QByteArray pin = m_made[QStringLiteral("self")].fingerprint().toLatin1();
        const QByteArray rsaPin = m_made[QStringLiteral("self-rsa")].fingerprint().toLatin1();
        QTest::newRow("pinned, with colons") << "self"
                                             << "Huella=" + pin + "\n";
        QTest::newRow("pinned, bare and lower case, RSA key")
            << "self-rsa"
            << "Huella=" + QByteArray(rsaPin).replace(':', "").toLower() + "\n";
        QTest::newRow("pinned, Cifrado=No does not undo it") << "self"
                                                             << "Cifrado=No\nHuella=" + pin + "\n";
        // No pin here: the intermediate's chain must lead to the root that initTestCase made the
        // only trusted authority.
        QTest::newRow("an authority through an intermediate")
            << "through-intermediate" << QByteArray("Cifrado=Si\n");
    }

    void signInListAndDocumentOverTls()
    {
        QFETCH(QString, served);
        QFETCH(QByteArray, settings);
        TestServer& s = server();
        // 3 MiB + 17 = 3 145 745 bytes, so the document does not end on a round size.
        const QByteArray pdf = document(3 * 1024 * 1024 + 17);
        const int message =
            s.publish(Code, QStringLiteral("Acta"), QStringLiteral("C"), QStringLiteral("acta.pdf"), pdf);
        // The server starts first with the row's certificate; the settings are written next and
        // take effect at validate().
        s.start(tlsArguments(served));
        writeSettings(Address, settings);

        validate();
        QCOMPARE(module().SqlServerMethodValidarBuzon.param(QStringLiteral("NombrePersona")).asString(),
                 QStringLiteral("María"));
        // Checked right after sign-in and again at the end, so no step along the way fell back to
        // clear text.
        QVERIFY(module().SQLConnection1.connectedEncrypted());
        listMessages();
        module().ClientDataSetMensajes.open();
        QCOMPARE(module().ClientDataSetMensajes.recordCount(), 1);
        QCOMPARE(module().ClientDataSetMensajesAsunto->asString(), QStringLiteral("Acta"));
        module().SqlServerMethodBuscarDoc.param(QStringLiteral("Cod_Mensaje")).setValue(message);
        module().SqlServerMethodBuscarDoc.execute();
        module().ClientDataSetBuscarDoc.open();
        const QString saved = m_dir.filePath(QStringLiteral("saved.pdf"));
        module().ClientDataSetBuscarDocDocumentoPDF->saveToFile(saved);
        QVERIFY(contents(saved) == pdf);
        // PonerAcceso records an access to the message, and journalCount confirms exactly one
        // entry reached the server.
        module().PonerAcceso(2, message);
        QCOMPARE(m_client->journalCount(2, message), 1);
        QVERIFY(module().SQLConnection1.connectedEncrypted());

        // One connection, encrypted with TLS 1.3, and said so in the log.
        QCOMPARE(s.logCount(QStringLiteral("TLS handshake begun")), 1);
        QCOMPARE(s.logCount(QStringLiteral("encrypted: TLS 1.3")), 1);
        QCOMPARE(s.logCount(QStringLiteral("plain TCP")), 0);
        // The settings file gained no keys.
        QCOMPARE(contents(AppPaths::settingsFile()),
                 "[Conexion]\nServidor=" + Address.toUtf8() + "\n" + settings);
    }

    // The server speaks TLS 1.3, and TLS 1.2 only with an ephemeral
    // elliptic-curve key exchange and an AEAD cipher, as an openssl client of
    // the test's own finds suite by suite.
    void theServerAcceptsOnlyRecommendedSuites_data()
    {
        // expected is opensslClient's "version suite", or "refused" when no handshake completed.
        QTest::addColumn<QString>("served");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("expected");
        // The server's order holds: AES-128-GCM before what openssl prefers.
        QTest::newRow("TLS 1.3") << "self" << QStringList{QStringLiteral("-tls1_3")}
                                 << "TLSv1.3 TLS_AES_128_GCM_SHA256";
        // The three TLS 1.2 AEAD suites with ECDHE and ECDSA, all served with the elliptic-curve
        // "self".
        for (const char* suite : {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                                  "ECDHE-ECDSA-CHACHA20-POLY1305"})
            QTest::newRow(suite) << "self" << tls12(suite)
                                 << QStringLiteral("TLSv1.2 ") + QLatin1String(suite);
        // ECDHE-RSA needs an RSA key, hence self-rsa.
        QTest::newRow("ECDHE-RSA-AES256-GCM-SHA384")
            << "self-rsa" << tls12("ECDHE-RSA-AES256-GCM-SHA384") << "TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384";
        // ECDHE with CBC ciphers is refused even though the key exchange is ephemeral.
        for (const char* suite : {"ECDHE-ECDSA-AES256-SHA", "ECDHE-ECDSA-AES256-SHA384",
                                  "ECDHE-ECDSA-AES128-SHA256", "ECDHE-ECDSA-AES128-SHA"})
            QTest::newRow(suite) << "self" << tls12(suite) << "refused";
        // Static RSA, finite-field DHE and ECDHE with CBC are each refused even with an RSA
        // certificate the suite could use.
        for (const char* suite : {"AES256-GCM-SHA384", "DHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES128-SHA"})
            QTest::newRow(suite) << "self-rsa" << tls12(suite) << "refused";
        QTest::newRow("TLS 1.1") << "self" << QStringList{QStringLiteral("-tls1_1")} << "refused";
    }

    void theServerAcceptsOnlyRecommendedSuites()
    {
        QFETCH(QString, served);
        QFETCH(QStringList, options);
        QFETCH(QString, expected);
        TestServer& s = server();
        s.start(tlsArguments(served));
        QCOMPARE(opensslClient(Address, options), expected);
    }

    // The client offers TLS 1.3's suites and TLS 1.2's with an ephemeral
    // elliptic-curve key exchange and an AEAD cipher, nothing else, as an
    // openssl server of the test's own sees its hello.
    void theClientOffersOnlyRecommendedSuites()
    {
        // The probe takes no options, so it accepts whatever the client proposes. Pinning
        // probe-self's fingerprint lets the client finish the handshake, after which the hello it
        // sent is parsed.
        OpensslServer probe(certificate(QStringLiteral("probe-self")), key(QStringLiteral("probe-self")), {});
        QVERIFY(probe.listening());
        const TlsPolicy pinned =
            TlsPolicy::choose(ProbeAddress, m_made[QStringLiteral("probe-self")].fingerprint(), QString());
        QCOMPARE(
            failureOf([&] { remote::connectEncrypted(ProbeAddress, 9087, pinned, QDeadlineTimer(20000)); }),
            QStringLiteral("none"));
        // Read only after the connection: offered() closes the probe's input and waits for it to
        // end.
        const QStringList offered = probe.offered();
        // These two checks also prove the trace was parsed, since an empty list would pass the
        // loop below without a single check.
        QVERIFY2(offered.contains(QStringLiteral("TLS_AES_256_GCM_SHA384")), qPrintable(offered.join(u' ')));
        QVERIFY2(offered.contains(QStringLiteral("TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256")),
                 qPrintable(offered.join(u' ')));
        // Accepts TLS 1.3's AES-GCM and ChaCha20 suites, ECDHE with ECDSA or RSA and AES-GCM or
        // ChaCha20-Poly1305, and the renegotiation signal, which is no suite.
        static const QRegularExpression recommended(QStringLiteral(
            "^(TLS_(AES_\\d+_GCM|CHACHA20_POLY1305)_SHA\\d+|TLS_ECDHE_(ECDSA|RSA)_WITH_"
            "(AES_\\d+_GCM_SHA\\d+|CHACHA20_POLY1305_SHA256)|TLS_EMPTY_RENEGOTIATION_INFO_SCSV)$"));
        for (const QString& suite : offered)
            QVERIFY2(recommended.match(suite).hasMatch(), qPrintable(suite));
    }

    // Against a server that offers nothing else, a suite outside the
    // recommended ones is no way in.
    void theClientRefusesOtherSuites_data()
    {
        QTest::addColumn<QString>("served");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("connects");
        // The two connects=true rows show the pinned client meets a probe limited to one
        // acceptable suite; every false row limits it to one the client must refuse.
        QTest::newRow("TLS 1.3") << "probe-self" << QStringList{QStringLiteral("-tls1_3")} << true;
        QTest::newRow("TLS 1.2, ECDHE with AES-GCM")
            << "probe-self" << tls12("ECDHE-ECDSA-AES256-GCM-SHA384") << true;
        QTest::newRow("TLS 1.2, ECDHE with CBC") << "probe-self" << tls12("ECDHE-ECDSA-AES256-SHA") << false;
        QTest::newRow("TLS 1.2, static RSA with AES-GCM")
            << "probe-self-rsa" << tls12("AES256-GCM-SHA384") << false;
        // -nocert drops the certificate and -psk gives the probe a key, so it can offer only PSK
        // suites.
        QTest::newRow("TLS 1.2, PSK")
            << "probe-self"
            << (tls12("PSK-AES128-GCM-SHA256")
                << QStringLiteral("-nocert") << QStringLiteral("-psk") << QStringLiteral("0123456789abcdef"))
            << false;
    }

    void theClientRefusesOtherSuites()
    {
        QFETCH(QString, served);
        QFETCH(QStringList, options);
        QFETCH(bool, connects);
        OpensslServer probe(certificate(served), key(served), options);
        QVERIFY(probe.listening());
        // Pins the served certificate's fingerprint, so a refusal can only come from the suite.
        const TlsPolicy pinned = TlsPolicy::choose(ProbeAddress, m_made[served].fingerprint(), QString());
        const QString outcome =
            failureOf([&] { remote::connectEncrypted(ProbeAddress, 9087, pinned, QDeadlineTimer(20000)); });
        // A refusal passes with any "tls: " message.
        QVERIFY2(connects ? outcome == u"none" : outcome.startsWith(u"tls: "), qPrintable(outcome));
    }

    // What the server sent before its connection ended comes out intact, and
    // then the end: a forged record is never read as data.
    void theClientReadsUpToTheEnd_data()
    {
        QTest::addColumn<TlsEnd>("end");
        QTest::newRow("TLS's goodbye") << TlsEnd::Goodbye;
        QTest::newRow("the socket closed without it") << TlsEnd::Close;
        QTest::newRow("a forged record") << TlsEnd::ForgedRecord;
    }

    void theClientReadsUpToTheEnd()
    {
        QFETCH(TlsEnd, end);
        const QString served = QStringLiteral("probe-self");
        const QByteArray sent = document(100000);
        // The peer serves `sent` over TLS and then ends as the row says.
        ThreadPeer peer(servingTls(certificate(served), key(served), sent, end));
        QVERIFY(peer.listening());
        const TlsPolicy pinned = TlsPolicy::choose(ProbeAddress, m_made[served].fingerprint(), QString());
        std::unique_ptr<remote::TlsStream> stream =
            remote::connectEncrypted(ProbeAddress, 9087, pinned, QDeadlineTimer(20000));

        // Reads in 7000-byte pieces, a size unrelated to TLS record sizes. The loop breaks only
        // when nothing came for a second and the socket is no longer connected, when a read turns
        // negative, or after 20 s.
        QByteArray received;
        qint64 last = 0;
        QDeadlineTimer deadline(20000);
        while (last >= 0 && !deadline.hasExpired()) {
            char buffer[7000];
            // A positive result is data and 0 means nothing is ready. A negative result ends the
            // loop and counts as the stream's end in the check below.
            last = stream->read(buffer, sizeof buffer);
            if (last > 0)
                received.append(buffer, last);
            else if (last == 0 && !stream->waitForReadyRead(1000) &&
                     stream->socket().state() != QAbstractSocket::ConnectedState)
                break;
        }
        // For a forged record, equality also proves its 32 bytes were never appended as data.
        QVERIFY(received == sent);
        QVERIFY2(last < 0 || stream->socket().state() != QAbstractSocket::ConnectedState,
                 "the stream did not end");
        // Nothing may remain buffered behind the end.
        QCOMPARE(stream->bytesAvailable(), 0);
    }

    // The connection's deadline holds for the whole handshake: a server that
    // says nothing, or doles out a record's bytes each soon after the last,
    // is given up on.
    void aSlowHandshakeIsGivenUpOn_data()
    {
        QTest::addColumn<bool>("trickle");
        QTest::newRow("silent") << false;
        QTest::newRow("a byte every 0.2 ms") << true;
    }

    void aSlowHandshakeIsGivenUpOn()
    {
        QFETCH(bool, trickle);
        // Silent: the peer holds the connection open and says nothing until the client leaves.
        ThreadPeer peer([trickle](int fd) {
            if (!trickle)
                return untilTheClientGoes(fd);
            // The header of a 16 KiB handshake record, then its body slowly:
            // more than three seconds for the whole.
            QByteArray bytes("\x16\x03\x03\x40\x00", 5);
            // 5 + 16 384 = 16 389 bytes at 0.2 ms or more each take at least 3.28 s, over three
            // times the 1000 ms deadline. Each byte arrives well within any per-read wait, so only
            // a deadline on the whole handshake ends it.
            bytes.append(QByteArray(0x4000, '\x01'));
            for (const char byte : std::as_const(bytes)) {
                // Sending fails once the client has closed, and the trickle stops there.
                if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
                    return;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            untilTheClientGoes(fd);
        });
        QVERIFY(peer.listening());
        const TlsPolicy pinned =
            TlsPolicy::choose(ProbeAddress, m_made[QStringLiteral("probe-self")].fingerprint(), QString());
        // Both rows expect the same connection failure, not a TLS one.
        QCOMPARE(
            failureOf([&] { remote::connectEncrypted(ProbeAddress, 9087, pinned, QDeadlineTimer(1000)); }),
            QStringLiteral("connection: El servidor no ha completado la conexión cifrada a tiempo"));
    }

    // The system-wide settings pin the certificate for every user; the
    // user's own file stays as it was.
    void theSystemWideFingerprintApplies()
    {
        TestServer& s = server();
        s.start(tlsArguments(QStringLiteral("self")));
        // The user's file holds an empty Huella=, which leaves the system file's fingerprint in
        // force.
        writeSettings(Address, "Huella=\n");
        const QString system = m_dir.filePath(QStringLiteral("system.ini"));
        setContents(system,
                    "[Conexion]\nHuella=" + m_made[QStringLiteral("self")].fingerprint().toUtf8() + "\n");
        // The test overrides the system settings path, and cleanup() clears the override again.
        AppPaths::setSystemSettingsFileForTesting(system);
        validate();
        QVERIFY(module().SQLConnection1.connectedEncrypted());
        QCOMPARE(contents(AppPaths::settingsFile()),
                 "[Conexion]\nServidor=" + Address.toUtf8() + "\nHuella=\n");
    }

    // A lost connection comes back encrypted, as the same session.
    void aSessionResumesOverTls()
    {
        TestServer& s = server();
        s.start(tlsArguments(QStringLiteral("self")));
        writeSettings(Address, "Huella=" + m_made[QStringLiteral("self")].fingerprint().toUtf8() + "\n");
        validate();
        // The server is killed and started again on the same address with the same certificate.
        // listMessages must then reconnect on its own.
        s.kill();
        s.start(tlsArguments(QStringLiteral("self")));
        listMessages();
        QVERIFY(module().SQLConnection1.connectedEncrypted());
        // One continued session and two TLS 1.3 handshakes: the first sign-in and the
        // reconnection.
        QCOMPARE(s.logCount(QStringLiteral("continuing a session")), 1);
        QCOMPARE(s.logCount(QStringLiteral("encrypted: TLS 1.3")), 2);
    }

    // A session opened inside TLS is not presented on a connection in clear
    // text: it has ended for the client, and the server never saw the token.
    void aSessionTokenNeverTravelsInClearText()
    {
        TestServer& s = server();
        s.start(tlsArguments(QStringLiteral("self")));
        writeSettings(Address, "Huella=" + m_made[QStringLiteral("self")].fingerprint().toUtf8() + "\n");
        validate();
        s.kill();
        // Restarted without TLS arguments, and with empty settings the client would go in clear
        // text.
        s.start();
        writeSettings(Address, QByteArray());
        // The client fails the call instead of presenting the token, reporting the session as
        // ended.
        QCOMPARE(failureOf([&] { listMessages(); }), QStringLiteral("server: La sesión ha terminado"));
        QVERIFY(!module().SQLConnection1.connectedEncrypted());
        QCOMPARE(s.logCount(QStringLiteral("continuing a session")), 0);
        // Two new sessions and no continued one: the server never received the old token.
        QCOMPARE(s.logCount(QStringLiteral("new session")), 2);
    }

    // Each refused certificate: the login's message with its reason on a
    // third line, and not one byte of the login inside the connection.
    void refusedCertificates_data()
    {
        QTest::addColumn<QString>("served");
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QString>("reason");
        // unrelated's fingerprint against probe-self's certificate.
        QTest::newRow("fingerprint differs")
            << "probe-self"
            << "Huella=" + m_made[QStringLiteral("unrelated")].fingerprint().toLatin1() + "\n"
            << "La huella del certificado del servidor no coincide con la de la configuración";
        // Issued by the trusted root for the right name, yet refused: with a pin, only the
        // fingerprint decides.
        QTest::newRow("a trusted certificate for the name, but not the pinned one")
            << "probe-trusted"
            << "Huella=" + m_made[QStringLiteral("probe-self")].fingerprint().toLatin1() + "\n"
            << "La huella del certificado del servidor no coincide con la de la configuración";
        // Self-signed, with Cifrado=Si asking for verification and no pin.
        QTest::newRow("self-signed, not pinned")
            << "probe-self" << QByteArray("Cifrado=Si\n") << "El certificado del servidor no es de confianza";
        QTest::newRow("name does not match")
            << "probe-other-name" << QByteArray("Cifrado=Si\n")
            << QStringLiteral("El certificado del servidor no corresponde al nombre %1").arg(ProbeAddress);
        QTest::newRow("expired") << "probe-expired" << QByteArray("Cifrado=Si\n")
                                 << "El certificado del servidor ha caducado";
        // The fingerprint matches, yet expiry still refuses it.
        QTest::newRow("pinned, but expired")
            << "probe-expired-self"
            << "Huella=" + m_made[QStringLiteral("probe-expired-self")].fingerprint().toLatin1() + "\n"
            << "El certificado del servidor ha caducado";
        QTest::newRow("not valid yet")
            << "probe-future" << QByteArray("Cifrado=Si\n") << "El certificado del servidor aún no es válido";
    }

    void refusedCertificates()
    {
        QFETCH(QString, served);
        QFETCH(QByteArray, settings);
        QFETCH(QString, reason);
        // Only the fixture and its settings are needed; this server is never started. ProbeServer
        // answers on ProbeAddress in its place.
        server(ProbeAddress);
        ProbeServer probe(certificate(served), key(served));
        QVERIFY(probe.listening());
        writeSettings(ProbeAddress, settings);

        // The login shows exactly one box: "No fue posible conectar: \n", then ProbeAddress-9087,
        // then the reason.
        const QStringList shown = pressLogin();
        QCOMPARE(
            shown,
            QStringList{QStringLiteral("No fue posible conectar: \n%1-9087\n%2").arg(ProbeAddress, reason)});
        // The global sign-in flag stays false.
        QVERIFY(!LoginCorrecto);
        // Exactly one handshake: the client does not retry after a refusal.
        QCOMPARE(probe.handshakesBegun(), 1);
        // Whatever the client sent has arrived once the probe saw it leave.
        QTRY_COMPARE(probe.ended(), 1);
        // Not one decrypted byte arrived, so no part of the login left the client.
        QCOMPARE(probe.bytesReceived(), 0);
    }

    // The real server sees a handshake fail and no request at all.
    void aRefusedServerHearsNoCall()
    {
        TestServer& s = server();
        s.start(tlsArguments(QStringLiteral("self")));
        // The TestServer serves "self" while the settings pin "unrelated".
        writeSettings(Address, "Huella=" + m_made[QStringLiteral("unrelated")].fingerprint().toUtf8() + "\n");
        QCOMPARE(pressLogin(), QStringList{QStringLiteral("No fue posible conectar: \n%1-9087\nLa huella del "
                                                          "certificado del servidor no coincide con la de la "
                                                          "configuración")
                                               .arg(Address)});
        // The server's log can lag behind the client's refusal, hence the retrying compare.
        QTRY_COMPARE(s.logCount(QStringLiteral("TLS handshake with")), 1);
        QCOMPARE(s.logCount(QStringLiteral("hello from")), 0);
        QCOMPARE(s.logCount(QStringLiteral("encrypted:")), 0);
        // The journal shows no entry of kind 4 recorded for this refused attempt.
        QCOMPARE(m_client->journalCount(4), 0);
    }

    // Settings that say nothing clear connect nowhere.
    void malformedSettingsConnectNowhere_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QString>("reason");
        QTest::newRow("fingerprint too short")
            << QByteArray("Huella=AB:CD\n")
            << "La huella (Huella=) de la configuración no es válida: son 64 "
               "cifras hexadecimales, con o sin dos puntos entre cada par";
        QTest::newRow("unknown Cifrado")
            << QByteArray("Cifrado=Tal vez\n")
            << "El valor 'Tal vez' de Cifrado= en la configuración no es válido: "
               "escriba Si o No";
    }

    // The server is running, but settings that cannot be read stop the client before it dials: not
    // one connection is logged.
    void malformedSettingsConnectNowhere()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QString, reason);
        TestServer& s = server();
        s.start();
        writeSettings(Address, settings);
        QCOMPARE(pressLogin(),
                 QStringList{QStringLiteral("No fue posible conectar: \n%1-9087\n%2").arg(Address, reason)});
        QCOMPARE(s.logCount(QStringLiteral("connection from")), 0);
    }

    // Clear text against TLS and TLS against clear text: both fail at once,
    // each with the failure of its kind.
    // A peer that connects and goes without sending a byte (a port probe, a
    // balancer's check that only connects) has failed no handshake.
    void aPeerThatGoesBeforeAByteIsNoFailure_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("closed") << false;
        QTest::newRow("reset") << true;
    }

    void aPeerThatGoesBeforeAByteIsNoFailure()
    {
        QFETCH(bool, reset);
        TestServer& s = server();
        s.start(tlsArguments(QStringLiteral("self")));
        // A plain TCP socket that never sends a byte.
        QTcpSocket probe;
        probe.connectToHost(Address, 9087);
        QVERIFY(probe.waitForConnected(5000));
        // Waits until the server has begun the handshake, so the peer leaves in the middle of it.
        QTRY_COMPARE(s.logCount(QStringLiteral("TLS handshake begun")), 1);
        // SO_LINGER with a zero timeout makes the close send a reset instead of an orderly FIN.
        if (reset) {
            probe.setSocketOption(QAbstractSocket::LowDelayOption, 1);
            ::linger hard{1, 0};
            ::setsockopt(int(probe.socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        probe.disconnectFromHost();
        // The close is logged, but no handshake is recorded and nothing counts as failed.
        QTRY_COMPARE(s.logCount(QStringLiteral("connection from 127.0.0.1 closed")), 1);
        QCOMPARE(s.logCount(QStringLiteral("TLS handshake with")), 0);
        QCOMPARE(s.logCount(QStringLiteral("failed")), 0);
    }

    void aPlainClientAgainstATlsPort()
    {
        TestServer& s = server();
        s.start(tlsArguments(QStringLiteral("self")));
        // Empty settings make the client speak clear text, and the TLS port cannot read its hello.
        writeSettings(Address, QByteArray());
        QCOMPARE(failureOf([&] { validate(); }),
                 QStringLiteral("connection: Se ha perdido la conexión con el servidor"));
        // The server logs one failed handshake and never sees the client's hello.
        QTRY_COMPARE(s.logCount(QStringLiteral("TLS handshake with")), 1);
        QCOMPARE(s.logCount(QStringLiteral("hello from")), 0);
    }

    void aTlsClientAgainstAPlainPort()
    {
        TestServer& s = server();
        s.start();
        // Pinning "self" makes the client speak TLS, while this server was started without TLS
        // arguments.
        writeSettings(Address, "Huella=" + m_made[QStringLiteral("self")].fingerprint().toUtf8() + "\n");
        QCOMPARE(failureOf([&] { validate(); }),
                 QStringLiteral("tls: No se pudo establecer una conexión cifrada con el servidor"));
        // The plain server sees no hello it understands, and the journal records nothing.
        QCOMPARE(s.logCount(QStringLiteral("hello from")), 0);
        QCOMPARE(m_client->journalCount(4), 0);
    }

    // Clear text beyond loopback needs words; a certificate that cannot
    // serve stops the start with its reason.
    void serveRefusesToStart_data()
    {
        // The rows expect exit code 2 for options that do not go together and 1 for addresses,
        // files and certificates that cannot serve. Each message only has to appear somewhere in
        // the error output.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        const QString bind = QStringLiteral("--bind");
        const QString cert = QStringLiteral("--tls-cert");
        const QString keyOption = QStringLiteral("--tls-key");
        const QString self = certificate(QStringLiteral("self"));
        const QString selfKey = key(QStringLiteral("self"));
        const QString noCertificate =
            QStringLiteral("Refusing to serve %1 in clear text: it is not a loopback "
                           "address. Give the server its certificate with --tls-cert FILE "
                           "--tls-key FILE");
        QTest::newRow("all IPv4 addresses in clear text") << QStringList{bind, QStringLiteral("0.0.0.0")} << 1
                                                          << noCertificate.arg(QStringLiteral("0.0.0.0"));
        QTest::newRow("all IPv6 addresses in clear text")
            << QStringList{bind, QStringLiteral("::")} << 1 << noCertificate.arg(QStringLiteral("::"));
        QTest::newRow("a certificate without its key") << QStringList{bind, Address, cert, self} << 2
                                                       << "--tls-cert FILE and --tls-key FILE go together";
        // An empty certificate name counts as no certificate.
        QTest::newRow("an empty certificate name")
            << QStringList{bind, Address, cert, QString(), keyOption, selfKey} << 2
            << "--tls-cert FILE and --tls-key FILE go together";
        QTest::newRow("clear text asked for with a certificate")
            << QStringList{bind, Address, cert, self, keyOption, selfKey, QStringLiteral("--insecure-plain")}
            << 2 << "--insecure-plain and --tls-cert exclude each other";
        QTest::newRow("certificate missing")
            << QStringList{bind,      Address, cert, m_dir.filePath(QStringLiteral("none.crt")),
                           keyOption, selfKey}
            << 1 << "Cannot read the certificate " + m_dir.filePath(QStringLiteral("none.crt"));
        QTest::newRow("certificate is a folder")
            << QStringList{bind, Address, cert, m_dir.path(), keyOption, selfKey} << 1
            << "Cannot read the certificate " + m_dir.path();
        // A key file passed as the certificate.
        QTest::newRow("a key for a certificate")
            << QStringList{bind, Address, cert, selfKey, keyOption, selfKey} << 1
            << selfKey + " holds no PEM certificate";
        QTest::newRow("key missing") << QStringList{bind, Address, cert, self, keyOption, self + u'x'} << 1
                                     << "Cannot read the key " + self + u'x';
        QTest::newRow("a certificate for a key")
            << QStringList{bind, Address, cert, self, keyOption, self} << 1 << self + " holds no private key";
        QTest::newRow("the key of another certificate")
            << QStringList{bind, Address, cert, self, keyOption, key(QStringLiteral("unrelated"))} << 1
            << "The key " + key(QStringLiteral("unrelated")) + " does not belong to the certificate " + self;
        // locked.key is written by serveRefusesToStart before each row, so only the end of the
        // message is compared.
        QTest::newRow("a key behind a passphrase")
            << QStringList{bind, Address, cert, self, keyOption, m_dir.filePath(QStringLiteral("locked.key"))}
            << 1 << "or one protected by a passphrase";
        // The message continues after "expired on", so only its start is compared.
        QTest::newRow("expired") << QStringList{bind,      Address,
                                                cert,      certificate(QStringLiteral("expired")),
                                                keyOption, key(QStringLiteral("expired"))}
                                 << 1
                                 << "The certificate " + certificate(QStringLiteral("expired")) +
                                        " expired on";
        QTest::newRow("not valid yet") << QStringList{bind,      Address,
                                                      cert,      certificate(QStringLiteral("future")),
                                                      keyOption, key(QStringLiteral("future"))}
                                       << 1 << "is not valid before";
    }

    void serveRefusesToStart()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        // Rewritten for each row: the key of "self" protected by a passphrase.
        setContents(m_dir.filePath(QStringLiteral("locked.key")),
                    m_made[QStringLiteral("self")].encryptedKeyPem("geheim"));
        // never.db must not exist afterwards, because every refusal comes before any database file
        // is made.
        const QString db = m_dir.filePath(QStringLiteral("never.db"));
        QByteArray errors;
        // The exit code must match the row, and the error output is collected in `errors`.
        QCOMPARE(TestServer::runCommand(QStringList{QStringLiteral("serve"), QStringLiteral("--db"), db} +
                                            arguments,
                                        QByteArray(), nullptr, &errors),
                 exitCode);
        QVERIFY2(QString::fromUtf8(errors).contains(message), errors.constData());
        // No row may get as far as serving a community.
        QVERIFY(!errors.contains("serving community"));
        QVERIFY(!QFileInfo::exists(db));
    }

    // Clear text beyond loopback when told so, said loudly at start (this
    // database has no community, so nothing is bound).
    void insecurePlainIsLoggedLoudly()
    {
        // empty.db has no community, so after the warning the start ends with exit code 1.
        const QString db = m_dir.filePath(QStringLiteral("empty.db"));
        QByteArray errors;
        QCOMPARE(TestServer::runCommand({QStringLiteral("serve"), QStringLiteral("--db"), db,
                                         QStringLiteral("--bind"), QStringLiteral("0.0.0.0"),
                                         QStringLiteral("--insecure-plain")},
                                        QByteArray(), nullptr, &errors),
                 1);
        QVERIFY2(errors.contains("WARNING: --insecure-plain: serving 0.0.0.0 in CLEAR TEXT"),
                 errors.constData());
        QVERIFY2(errors.contains("There is no community to serve"), errors.constData());
    }

    // A peer that begins a handshake and never ends it is cut off by the
    // time to sign in, having been sent nothing.
    void aStalledHandshakeIsCutOff_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("half a ClientHello") << QByteArray("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11);
    }

    void aStalledHandshakeIsCutOff()
    {
        QFETCH(QByteArray, sent);
        TestServer& s = server();
        // An error frame and an orderly close would wait for the frame limit.
        s.start(tlsArguments(QStringLiteral("self")) +
                QStringList{QStringLiteral("--login-timeout"), QStringLiteral("1"),
                            QStringLiteral("--frame-timeout"), QStringLiteral("3600")});
        // A plain TCP peer that writes the row's bytes raw: nothing, or part of a hello.
        QTcpSocket peer;
        peer.connectToHost(Address, 9087);
        QVERIFY(peer.waitForConnected(5000));
        peer.write(sent);
        // Up to 20 s for the server to close the peer, whose sign-in limit is 1 s.
        QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QAbstractSocket::UnconnectedState, 20000);
        // The server sent nothing back, not even an alert.
        QCOMPARE(peer.readAll(), QByteArray());
        QTRY_COMPARE(s.logCount(QStringLiteral("Sign-in time limit reached")), 1);
        QTRY_COMPARE(s.logCount(QStringLiteral("closed")), 1);
    }

    // Over a cap, a TLS connection is closed before any handshake: it reads
    // not one byte.
    void aConnectionOverACapIsClosedBeforeTheHandshake()
    {
        TestServer& s = server();
        s.start(tlsArguments(QStringLiteral("self")) +
                QStringList{QStringLiteral("--max-pending"), QStringLiteral("1")});
        // The first connection takes the one pending place and stays in its handshake, sending
        // nothing.
        QTcpSocket first;
        first.connectToHost(Address, 9087);
        QVERIFY(first.waitForConnected(5000));
        // Waits until the server counts the first connection, so the second is surely over the
        // cap.
        QTRY_COMPARE(s.logCount(QStringLiteral("TLS handshake begun")), 1);

        // With verification off, only the server closing the socket can make this handshake fail.
        QSslSocket second;
        second.setPeerVerifyMode(QSslSocket::VerifyNone);
        second.connectToHostEncrypted(Address, 9087);
        QVERIFY(!second.waitForEncrypted(10000));
        QCOMPARE(second.state(), QAbstractSocket::UnconnectedState);
        // Closed, not answered: no handshake ever began.
        QCOMPARE(second.error(), QAbstractSocket::RemoteHostClosedError);
        // The refusal is logged while the handshake count stays at the first connection's one.
        QTRY_COMPARE(s.logCount(QStringLiteral("refusing connections from")), 1);
        QCOMPARE(s.logCount(QStringLiteral("TLS handshake begun")), 1);
        // The capped refusal leaves the first connection untouched.
        QCOMPARE(first.state(), QAbstractSocket::ConnectedState);
    }

    // A TLS peer that stops reading holds a bounded part of a large document
    // in the server: what waits to be encrypted and what waits encrypted both
    // count against the bound.
    // Bytes forged under the encryption of a connection that has spoken
    // (a record that fails its check, records cut short) end that connection
    // at once and nothing else: the server answers the next member as ever.
    void aForgedRecordEndsOnlyItsConnection_data()
    {
        // Each row is written beside the encryption by sendRaw, after the hello has been answered.
        QTest::addColumn<QByteArray>("forged");
        QTest::newRow("a record whose tag fails")
            << QByteArray("\x17\x03\x03\x00\x20", 5) + QByteArray(32, 'A');
        QTest::newRow("a record longer than TLS allows")
            << QByteArray("\x17\x03\x03\x7f\xff", 5) + QByteArray(1000, 'B');
        QTest::newRow("a handshake record after the handshake")
            << QByteArray("\x16\x03\x03\x00\x04\x01\x00\x00\x00", 9);
    }

    void aForgedRecordEndsOnlyItsConnection()
    {
        QFETCH(QByteArray, forged);
        TestServer& s = server();
        s.start(tlsArguments(QStringLiteral("self")));
        {
            // In its own block so the peer's socket is closed before the log is awaited below.
            RawTlsClient peer(Address);
            QVERIFY(peer.encrypted());
            // A hello sent inside the encryption and answered proves the connection had spoken.
            QVERIFY(peer.send(remote::encodeFrame(remote::protocol::encode(remote::protocol::Hello{}))));
            const QByteArray hello = peer.receive();
            QVERIFY2(hello != "closed" && hello != "silent", hello.constData());
            peer.sendRaw(forged);
            // The server ends the connection ("closed") rather than waiting for more ("silent").
            QCOMPARE(peer.receive(), QByteArray("closed"));
        }
        QTRY_COMPARE(s.logCount(QStringLiteral("connection from 127.0.0.1 closed")), 1);
        // The same server process then signs in a normal pinned client, showing only the forged
        // connection was affected.
        writeSettings(Address, "Huella=" + m_made[QStringLiteral("self")].fingerprint().toUtf8() + "\n");
        validate();
        QVERIFY(module().SQLConnection1.connectedEncrypted());
        QCOMPARE(module().SqlServerMethodValidarBuzon.param(QStringLiteral("NombrePersona")).asString(),
                 QStringLiteral("María"));
    }

    void aStalledTlsReaderHoldsBoundedMemory()
    {
        TestServer& s = server();
        // 64 << 20 = 67 108 864 bytes, a 64 MiB document.
        const qint64 size = qint64(64) << 20;
        const int message = s.publish(Code, QStringLiteral("Planos"), QStringLiteral("C"),
                                      QStringLiteral("planos.pdf"), document(size));
        // --send-timeout 2 is what makes the server cut off the peer once it stops reading.
        s.start(tlsArguments(QStringLiteral("self")) +
                QStringList{QStringLiteral("--send-timeout"), QStringLiteral("2")});

        // The hand-off: the peer signs in, looks up the document and releases signedIn. The main
        // thread measures memory and releases fetch. The peer asks for the data and blocks on done
        // without reading. The main thread waits for the cut-off, reads the peak and releases
        // done.
        QSemaphore signedIn;
        QSemaphore fetch;
        QSemaphore done;
        std::atomic<bool> ok{false};
        // The peer uses the socket's blocking calls only, since this thread runs no event loop.
        std::thread peer([&] {
            QSslSocket socket;
            socket.setPeerVerifyMode(QSslSocket::VerifyNone);
            socket.connectToHostEncrypted(Address, 9087);
            remote::FrameReader reader(remote::protocol::MaxAnswerFrame);
            if (socket.waitForEncrypted(10000)) {
                sendMessage(socket, remote::protocol::encode(remote::protocol::Hello{}));
                readMessage(socket, reader);
                sendMessage(socket, remote::protocol::encode(remote::protocol::Call{
                                        QStringLiteral("TServerMethods2.ValidarBuzon"),
                                        {text("Buzon", Code), text("clave", Password)}}));
                readMessage(socket, reader);
                sendMessage(socket, remote::protocol::encode(remote::protocol::Call{
                                        QStringLiteral("TServerMethods2.BuscarDocumento"),
                                        {Param{QStringLiteral("Cod_Mensaje"), DataType::Integer,
                                               Direction::Input, message}}}));
                // ok holds only when the BuscarDocumento answer is a CBOR map; the two earlier
                // answers are read but not checked.
                ok = readMessage(socket, reader).isMap();
            }
            // Released whether or not the handshake worked, so the main thread wakes and
            // QVERIFY(ok) decides.
            signedIn.release();
            fetch.acquire();
            // Asked for, and then never read: this thread runs no event loop.
            sendMessage(socket, remote::protocol::encodeFetch(QStringLiteral("DataSetProviderDocumentos")));
            done.acquire();
        });
        signedIn.acquire();
        QVERIFY(ok);
        // Taken after sign-in, so the base already includes the session.
        const qint64 before = s.residentKiB();
        // The peak is reset so it covers only the fetch.
        s.resetPeak();
        fetch.release();
        // Up to 60 s for the server to give up on the peer that is not reading.
        QTRY_VERIFY_WITH_TIMEOUT(s.logCount(QStringLiteral("cutting off")) == 1, 60000);
        // The bound is size / 2 / 1024 = 32 768 KiB over the base. Example: a base of 50 000 KiB
        // allows a peak below 82 768 KiB.
        const qint64 peak = s.peakKiB();
        done.release();
        peer.join();
#ifndef TAMAREL_SANITIZED
        // Everything encrypted at once would take the whole document and more.
        QVERIFY2(peak - before < size / 2 / 1024,
                 qPrintable(QStringLiteral("peak %1 KiB over a base of %2 KiB").arg(peak).arg(before)));
#else
        // When TAMAREL_SANITIZED is defined, the bound is not checked and these lines only mark
        // the values used.
        Q_UNUSED(peak);
        Q_UNUSED(before);
#endif
    }
};

// Creates the application object and runs each private slot in order, with cleanup() after every
// test function.
QTEST_MAIN(TestTls)
#include "tst_tls.moc"

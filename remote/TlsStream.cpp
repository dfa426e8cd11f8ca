#include "remote/TlsStream.h"

#include "remote/Deadline.h"
#include "wire/BioMethod.h"
#include "wire/Error.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QUrl>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <limits>

namespace remote {

namespace {

const QString HandshakeFailed = QStringLiteral("No se pudo establecer una conexión cifrada con el servidor");

// OpenSSL's records come from the socket's read buffer and go to its write
// buffer. A write always succeeds (the socket buffers it until the next
// wait); a read with nothing buffered asks to wait, and one after the
// socket closed is the end of the stream.
struct StreamBio {
    static QTcpSocket* socketOf(BIO* bio) { return static_cast<QTcpSocket*>(BIO_get_data(bio)); }

    static int write(BIO* bio, const char* data, int length)
    {
        BIO_clear_retry_flags(bio);
        QTcpSocket* socket = socketOf(bio);
        if (!socket || length <= 0)
            return 0;
        return socket->write(data, length) == length ? length : -1;
    }

    static int read(BIO* bio, char* out, int length)
    {
        BIO_clear_retry_flags(bio);
        QTcpSocket* socket = socketOf(bio);
        if (!socket || length <= 0)
            return 0;
        const qint64 got = socket->read(out, length);
        if (got > 0)
            return int(got);
        if (got < 0 || socket->state() != QAbstractSocket::ConnectedState)
            return 0;
        BIO_set_retry_read(bio);
        return -1;
    }

    static BIO_METHOD* method()
    {
        static BIO_METHOD* const made = newBioMethod("Qt TCP socket, client", write, read);
        return made;
    }
};

} // namespace

TlsStream::TlsStream(std::unique_ptr<QTcpSocket> socket, SSL_CTX* context, const QString& host,
                     PeerCheck check)
    : m_socket(std::move(socket)), m_check(std::move(check))
{
    m_ssl = SSL_new(context);
    BIO* bio = m_ssl && StreamBio::method() ? BIO_new(StreamBio::method()) : nullptr;
    if (!bio) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
        ERR_clear_error();
        return;
    }
    BIO_set_data(bio, m_socket.get());
    SSL_set_bio(m_ssl, bio, bio);
    SSL_set_app_data(m_ssl, this);
    SSL_set_connect_state(m_ssl);
    // A refused certificate ends the handshake with an alert, before the
    // client's last handshake record.
    SSL_set_verify(m_ssl, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context, verifyPeer, nullptr);

    // The name goes in the hello, unless it is an address; the certificate
    // must bear either, a name in its ASCII form, an address in its usual one.
    QHostAddress address(host.trimmed());
    bool named = false;
    if (address.isNull()) {
        const QByteArray name = QUrl::toAce(host.trimmed());
        named = !name.isEmpty() && SSL_set_tlsext_host_name(m_ssl, name.constData()) == 1 &&
                SSL_set1_host(m_ssl, name.constData()) == 1;
    } else {
        address.setScopeId(QString());
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl),
                                              address.toString().toLatin1().constData()) == 1;
    }
    ERR_clear_error();
    m_unnamed = !named;
}

TlsStream::~TlsStream()
{
    SSL_free(m_ssl);
}

// The whole check is ours: OpenSSL's verification runs with every finding
// passed on to the check rather than failing at the first, and the check
// decides.
int TlsStream::verifyPeer(X509_STORE_CTX* store, void*)
{
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<TlsStream*>(SSL_get_app_data(ssl)) : nullptr;
    if (!self || !self->m_check)
        return 0;
    self->m_refusal = self->m_check(store);
    return self->m_refusal.isEmpty() ? 1 : 0;
}

void TlsStream::handshake(QDeadlineTimer deadline)
{
    if (!m_ssl)
        throw TlsError(QStringLiteral("Este equipo no puede cifrar la conexión: falta la biblioteca TLS"));
    if (m_unnamed) {
        m_socket->abort();
        throw TlsError(QStringLiteral("El nombre del servidor no se puede comprobar en su certificado"));
    }
    for (;;) {
        ERR_clear_error();
        const int result = SSL_do_handshake(m_ssl);
        if (result == 1)
            break;
        const int error = SSL_get_error(m_ssl, result);
        ERR_clear_error();
        if (error != SSL_ERROR_WANT_READ || !m_refusal.isEmpty()) {
            m_socket->flush(); // the alert, for the server's log
            m_socket->abort();
            throw TlsError(m_refusal.isEmpty() ? HandshakeFailed : m_refusal);
        }
        // The deadline holds for the whole handshake, however the server
        // doles out its bytes.
        const bool timedOut = deadline.hasExpired() || (m_socket->bytesAvailable() == 0 &&
                                                        !m_socket->waitForReadyRead(waitMsLeft(deadline)) &&
                                                        m_socket->state() == QAbstractSocket::ConnectedState);
        if (timedOut) {
            m_socket->abort();
            throw ConnectionError(
                QStringLiteral("El servidor no ha completado la conexión cifrada a tiempo"));
        }
        if (m_socket->state() != QAbstractSocket::ConnectedState && m_socket->bytesAvailable() == 0) {
            m_socket->abort();
            throw TlsError(HandshakeFailed);
        }
    }
    // The last handshake record goes out with the first request.
    open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

qint64 TlsStream::bytesAvailable() const
{
    return QIODevice::bytesAvailable() + (m_ssl && !m_failed ? SSL_pending(m_ssl) : 0);
}

// What the network has brought is decrypted now, so that bytesAvailable()
// tells whether a whole record of data is there (rather than, say, the
// server's session tickets). OpenSSL's own read-ahead may hold records that
// it has not opened yet, which SSL_pending() does not count.
void TlsStream::decryptAhead()
{
    if (m_failed || SSL_pending(m_ssl) > 0)
        return;
    char byte;
    ERR_clear_error();
    const int got = SSL_peek(m_ssl, &byte, 1);
    if (got <= 0) {
        const int error = SSL_get_error(m_ssl, got);
        ERR_clear_error();
        // The server's goodbye (an idle cut-off) or a broken record: the
        // connection is over, and the next call opens another.
        if (error != SSL_ERROR_WANT_READ) {
            m_failed = true;
            m_socket->abort();
        }
    }
}

bool TlsStream::waitForReadyRead(int msecs)
{
    if (!isOpen() || m_failed)
        return false;
    if (SSL_has_pending(m_ssl))
        decryptAhead();
    if (m_failed || SSL_pending(m_ssl) > 0)
        return !m_failed;
    if (m_socket->bytesAvailable() == 0 && !m_socket->waitForReadyRead(msecs))
        return false;
    decryptAhead();
    return !m_failed;
}

qint64 TlsStream::readData(char* data, qint64 maxSize)
{
    if (m_failed)
        return -1;
    qint64 filled = 0;
    while (filled < maxSize) {
        const int wanted = int(qMin<qint64>(maxSize - filled, std::numeric_limits<int>::max()));
        ERR_clear_error();
        const int got = SSL_read(m_ssl, data + filled, wanted);
        if (got > 0) {
            filled += got;
            continue;
        }
        const int error = SSL_get_error(m_ssl, got);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ)
            break;
        // The server's close_notify, the socket's end, or a record that
        // does not decrypt: nothing more will come.
        m_failed = true;
        break;
    }
    return filled > 0 ? filled : (m_failed ? -1 : 0);
}

qint64 TlsStream::writeData(const char* data, qint64 maxSize)
{
    if (m_failed)
        return -1;
    qint64 done = 0;
    while (done < maxSize) {
        const int length = int(qMin<qint64>(maxSize - done, std::numeric_limits<int>::max()));
        ERR_clear_error();
        const int written = SSL_write(m_ssl, data + done, length);
        if (written <= 0) {
            ERR_clear_error();
            m_failed = true;
            return done > 0 ? done : -1;
        }
        done += written;
    }
    return done;
}

void TlsStream::close()
{
    if (isOpen() && !m_failed && m_socket->state() == QAbstractSocket::ConnectedState) {
        ERR_clear_error();
        SSL_shutdown(m_ssl);
        ERR_clear_error();
    }
    QIODevice::close();
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->disconnectFromHost();
}

} // namespace remote

#include "messageserver/network/TlsSession.h"

#include "wire/BioMethod.h"

#include <openssl/err.h>

namespace msgserver {

namespace {

QString lastErrorText()
{
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return QString();
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

} // namespace

// OpenSSL's records are gathered in the session's outbox, handed to the
// socket whole (see sendRecords()), and come from the socket's read buffer.
// A write always succeeds (the socket buffers what the network does not take
// yet: the channel bounds it); a read with nothing buffered asks to wait.
struct SocketBio {
    static TlsSession* session(BIO* bio) { return static_cast<TlsSession*>(BIO_get_data(bio)); }

    static int write(BIO* bio, const char* data, int length)
    {
        BIO_clear_retry_flags(bio);
        TlsSession* owner = session(bio);
        if (!owner || length <= 0)
            return 0;
        owner->m_outbox.append(data, length);
        return length;
    }

    static int read(BIO* bio, char* out, int length)
    {
        BIO_clear_retry_flags(bio);
        TlsSession* owner = session(bio);
        if (!owner || length <= 0)
            return 0;
        QTcpSocket& socket = owner->m_socket;
        if (socket.bytesAvailable() == 0) {
            if (socket.state() != QAbstractSocket::ConnectedState)
                return 0; // the end of the stream
            BIO_set_retry_read(bio);
            return -1;
        }
        const qint64 got = socket.read(out, length);
        if (got < 0)
            return 0;
        if (got == 0) {
            BIO_set_retry_read(bio);
            return -1;
        }
        owner->m_peerSpoke = true;
        return int(got);
    }

    static BIO_METHOD* method()
    {
        static BIO_METHOD* const made = remote::newBioMethod("Qt TCP socket", write, read);
        return made;
    }
};

TlsSession::TlsSession(QTcpSocket& socket, SSL_CTX* context, QObject* parent)
    : QObject(parent), m_socket(socket)
{
    m_ssl = SSL_new(context);
    BIO* bio = m_ssl && SocketBio::method() ? BIO_new(SocketBio::method()) : nullptr;
    if (!bio) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
        ERR_clear_error();
        return;
    }
    BIO_set_data(bio, this);
    SSL_set_bio(m_ssl, bio, bio);
    SSL_set_accept_state(m_ssl);
    connect(&m_socket, &QTcpSocket::readyRead, this, &TlsSession::socketReadyRead);
    connect(&m_socket, &QAbstractSocket::errorOccurred, this, &TlsSession::socketFailed);
}

TlsSession::~TlsSession()
{
    SSL_free(m_ssl);
}

void TlsSession::start()
{
    if (m_started)
        return;
    m_started = true;
    if (!m_ssl) {
        fail(QStringLiteral("Cannot make a TLS session (out of memory?)"));
        return;
    }
    handshake();
}

void TlsSession::socketReadyRead()
{
    if (!m_started || m_failed)
        return;
    if (m_encrypted)
        emit readyRead();
    else
        handshake();
}

// The network failed the handshake (our own abort says nothing). A peer
// that goes without a byte is a probe, not a failed handshake.
void TlsSession::socketFailed(QAbstractSocket::SocketError error)
{
    if (!m_started || m_encrypted || m_failed)
        return;
    if (error == QAbstractSocket::RemoteHostClosedError && !m_peerSpoke)
        return;
    m_failed = true;
    emit failed(m_socket.errorString());
}

void TlsSession::handshake()
{
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl);
    sendRecords();
    if (result == 1) {
        m_encrypted = true;
        emit encrypted();
        // The client's first request may have come with its last handshake
        // record.
        if (SSL_has_pending(m_ssl) || m_socket.bytesAvailable() > 0)
            emit readyRead();
        return;
    }
    const int error = SSL_get_error(m_ssl, result);
    if (error == SSL_ERROR_WANT_READ)
        return;
    const QString detail = lastErrorText();
    if (detail.isEmpty() && !m_peerSpoke)
        return; // gone before its first byte: no failure
    fail(detail.isEmpty() ? QStringLiteral("The remote host closed the connection")
                          : QStringLiteral("Error during SSL handshake: ") + detail);
}

void TlsSession::fail(const QString& reason)
{
    m_failed = true;
    emit failed(reason);
    dropAfterError();
}

// Closed from the event loop, not from inside a read or write of the socket.
void TlsSession::dropAfterError()
{
    m_failed = true;
    QMetaObject::invokeMethod(
        this, [this] { m_socket.abort(); }, Qt::QueuedConnection);
}

QByteArray TlsSession::read(int max)
{
    QByteArray plain;
    if (!m_encrypted || m_failed || (SSL_pending(m_ssl) == 0 && m_socket.bytesAvailable() == 0))
        return plain;
    plain.resize(max);
    int filled = 0;
    while (filled < max) {
        ERR_clear_error();
        const int got = SSL_read(m_ssl, plain.data() + filled, max - filled);
        if (got > 0) {
            filled += got;
            continue;
        }
        const int error = SSL_get_error(m_ssl, got);
        // The peer's close_notify ends its side; the socket's end follows.
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_ZERO_RETURN) {
            ERR_clear_error();
            dropAfterError();
        }
        break;
    }
    plain.resize(filled);
    // Reading may have made an answer of TLS's own (a key update).
    sendRecords();
    return plain;
}

void TlsSession::write(const QByteArray& plain)
{
    if (!m_encrypted || m_failed)
        return;
    // Room for the records' headers and tags: 29 bytes at most per 16 KiB.
    m_outbox.reserve(m_outbox.size() + plain.size() + plain.size() / 512 + 4096);
    qsizetype done = 0;
    while (done < plain.size()) {
        const int length = int(qMin<qsizetype>(plain.size() - done, 1 << 30));
        ERR_clear_error();
        const int written = SSL_write(m_ssl, plain.constData() + done, length);
        if (written <= 0) {
            ERR_clear_error();
            dropAfterError();
            return;
        }
        done += written;
    }
    sendRecords();
}

// The socket takes the outbox as it is, without a copy, in one write to the
// network (record by record, each write would be a system call, and each a
// bytesWritten to its listeners).
void TlsSession::sendRecords()
{
    if (m_outbox.isEmpty())
        return;
    m_socket.write(m_outbox);
    m_outbox = QByteArray();
}

QString TlsSession::protocolName() const
{
    switch (m_ssl ? SSL_version(m_ssl) : 0) {
    case TLS1_3_VERSION:
        return QStringLiteral("TLS 1.3");
    case TLS1_2_VERSION:
        return QStringLiteral("TLS 1.2");
    default:
        return m_ssl ? QString::fromLatin1(SSL_get_version(m_ssl)) : QString();
    }
}

QString TlsSession::cipherName() const
{
    const SSL_CIPHER* cipher = m_ssl ? SSL_get_current_cipher(m_ssl) : nullptr;
    return cipher ? QString::fromLatin1(SSL_CIPHER_get_name(cipher)) : QString();
}

} // namespace msgserver

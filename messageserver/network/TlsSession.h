#pragma once

#include <QByteArray>
#include <QObject>
#include <QTcpSocket>

#include <openssl/ssl.h>

namespace msgserver {

// The server's side of TLS on an accepted socket, with OpenSSL driven
// straight over the socket: records are encrypted from the caller's bytes
// and handed to the socket's write buffer whole, and decrypted from its read
// buffer. (Qt's TLS socket passes every byte through three buffers more,
// which costs a document fetch about as much processor time as the
// encryption.)
//
// The socket stays the caller's: its buffers, bytesToWrite(), bytesWritten
// and disconnected hold the encrypted bytes, so that back-pressure and
// closing work as on a plain socket.
class TlsSession : public QObject {
    Q_OBJECT
public:
    TlsSession(QTcpSocket& socket, SSL_CTX* context, QObject* parent = nullptr);
    ~TlsSession() override;

    // Begins the handshake with what the peer has sent so far.
    void start();
    bool isEncrypted() const { return m_encrypted; }

    // What can be decrypted now, `max` bytes at most; empty when nothing.
    QByteArray read(int max);
    void write(const QByteArray& plain);

    // "TLS 1.3"; the negotiated suite in OpenSSL's name for it.
    QString protocolName() const;
    QString cipherName() const;

signals:
    void encrypted();
    // The handshake failed, or the peer went in the middle of it having
    // sent something; the socket is closed.
    void failed(const QString& reason);
    // Decrypted bytes may be waiting for read().
    void readyRead();

private:
    friend struct SocketBio;

    void socketReadyRead();
    void socketFailed(QAbstractSocket::SocketError error);
    void handshake();
    void fail(const QString& reason);
    void dropAfterError();
    void sendRecords();

    QTcpSocket& m_socket;
    SSL* m_ssl = nullptr;
    QByteArray m_outbox; // records made, not yet handed to the socket
    bool m_started = false;
    bool m_encrypted = false;
    bool m_failed = false;
    bool m_peerSpoke = false;
};

} // namespace msgserver

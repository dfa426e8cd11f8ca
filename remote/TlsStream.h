#pragma once

#include <QDeadlineTimer>
#include <QIODevice>
#include <QString>
#include <functional>
#include <memory>

class QTcpSocket;
struct ssl_st;
struct ssl_ctx_st;
struct x509_store_ctx_st;

namespace remote {

// The client's side of TLS over a connected socket, with OpenSSL driven
// straight over the socket's read buffer: records go from that buffer into
// OpenSSL and come out decrypted into the reader's own memory. (Qt's TLS
// socket passes every byte through three buffers more, which costs a
// document's fetch about a sixth of the client's processor time.)
//
// Made for the blocking connection: the handshake and the waits block, up to
// a deadline. The socket stays reachable for its state and its writes'
// progress; everything read or written goes through the stream.
class TlsStream : public QIODevice {
public:
    // Checks the server's certificate chain during the handshake: an empty
    // answer accepts it, any other is the reason it is refused.
    using PeerCheck = std::function<QString(x509_store_ctx_st*)>;

    // `context` is the configured client context; the stream holds a
    // reference of its own, and puts its check of the certificate on it. `host` is named in the handshake
    // (SNI) and the certificate is checked for it.
    TlsStream(std::unique_ptr<QTcpSocket> socket, ssl_ctx_st* context, const QString& host, PeerCheck check);
    ~TlsStream() override;

    // Runs the handshake to its end. Throws TlsError with the reason in
    // Spanish when the certificate is refused or the handshake fails, and
    // ConnectionError when it has not ended by the deadline.
    void handshake(QDeadlineTimer deadline);

    QTcpSocket& socket() { return *m_socket; }

    bool isSequential() const override { return true; }
    // Decrypted bytes ready to read.
    qint64 bytesAvailable() const override;
    // True once decrypted bytes are ready or more bytes came from the
    // network (which may not make a whole record yet).
    bool waitForReadyRead(int msecs) override;
    // Tells the server we are done (close_notify), then closes the socket
    // in an orderly way.
    void close() override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    static int verifyPeer(x509_store_ctx_st* store, void*);
    void decryptAhead();

    std::unique_ptr<QTcpSocket> m_socket;
    ssl_st* m_ssl = nullptr;
    PeerCheck m_check;
    QString m_refusal;      // why the certificate was refused, when it was
    bool m_unnamed = false; // the host cannot be checked in a certificate
    bool m_failed = false;
};

} // namespace remote

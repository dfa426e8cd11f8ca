// tamarel-server behind a TCP load balancer: the PROXY header that names the
// client, read byte-exact, trusted only from the balancers named, and the
// named client used for caps, logs and the journal.

#include "Member.h"
#include "RawPeer.h"
#include "TestCertificates.h"
#include "TestHelpers.h"
#include "TestServer.h"

#include "messageserver/network/ProxyHeader.h"

#include <QLocalSocket>
#include <QProcess>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

using msgserver::AddressRange;
using msgserver::ProxyHeader;
using remote::ErrorCode;
using remote::protocol::Kind;

using namespace TestHelpers;

// Registers the status enum with the meta-type system so it can be a column of parse_data.
Q_DECLARE_METATYPE(ProxyHeader::Status)

namespace {

// Three distinct addresses: the server listens on Address, the balancer's connections come from
// Balancer, and Stranger is a peer not named in --proxy-from.
const QString Address = TestServer::uniqueAddress();
const QString Balancer = TestServer::uniqueAddress(1);
const QString Stranger = TestServer::uniqueAddress(2);
// The server's port; the headers built below name the same port as their destination.
const quint16 Port = 9087;
// Credentials of the mailbox that init creates and the sign-ins use.
const QString Code = QStringLiteral("A0870001");
const QString Password = QStringLiteral("secreto1");

// The 12-byte signature that opens every PROXY protocol version 2 header; its size is given
// because it holds a NUL.
const QByteArray Signature("\r\n\r\n\0\r\nQUIT\n", 12);

QByteArray textHeader(const QString& client)
{
    const bool six = client.contains(u':');
    return QStringLiteral("PROXY %1 %2 %3 40000 9087\r\n")
        .arg(six ? QStringLiteral("TCP6") : QStringLiteral("TCP4"), client,
             six ? QStringLiteral("2001:db8::1") : QStringLiteral("192.0.2.1"))
        .toLatin1();
}

// Two bytes, most significant first: 40000 = 0x9C40 becomes 9c 40.
QByteArray bigEndian16(int value)
{
    QByteArray bytes(2, '\0');
    qToBigEndian<quint16>(quint16(value), bytes.data());
    return bytes;
}

// A binary header: `command` 0x20 LOCAL or 0x21 PROXY; `block` the addresses
// and ports, `extensions` what follows them.
QByteArray binaryHeader(quint8 command, quint8 family, const QByteArray& block,
                        const QByteArray& extensions = QByteArray())
{
    // Signature, command, family and the 2-byte length make the 16 fixed bytes, and the length
    // counts only what follows them; with a 12-byte IPv4 block and no extensions the header is 28
    // bytes.
    return Signature + char(command) + char(family) + bigEndian16(int(block.size() + extensions.size())) +
           block + extensions;
}

// An address in network byte order, 4 bytes for IPv4 and 16 for IPv6, as a binary header carries
// it.
QByteArray addressBytes(const QString& text)
{
    const QHostAddress address(text);
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        QByteArray bytes(4, '\0');
        qToBigEndian<quint32>(address.toIPv4Address(), bytes.data());
        return bytes;
    }
    // Q_IPV6ADDR already holds its bytes in network order, so they are copied as they stand.
    const Q_IPV6ADDR six = address.toIPv6Address();
    return QByteArray(reinterpret_cast<const char*>(six.c), 16);
}

QByteArray binaryHeader(const QString& client, const QByteArray& extensions = QByteArray())
{
    const bool six = client.contains(u':');
    // Source address, destination address, source port 40000, destination port 9087: 4 + 4 + 2 + 2
    // = 12 bytes for IPv4, 16 + 16 + 2 + 2 = 36 for IPv6.
    const QByteArray block = addressBytes(client) +
                             addressBytes(six ? QStringLiteral("2001:db8::1") : QStringLiteral("192.0.2.1")) +
                             bigEndian16(40000) + bigEndian16(9087);
    // Command 0x21 is version 2 PROXY; family 0x11 is TCP over IPv4 and 0x21 TCP over IPv6.
    return binaryHeader(0x21, six ? 0x21 : 0x11, block, extensions);
}

// A client's hello with default fields, the first frame after any header.
QByteArray helloFrame()
{
    return remote::encodeFrame(remote::protocol::encode(remote::protocol::Hello{}));
}

// The sign-in call with the mailbox code and password defined above.
QByteArray signInFrame()
{
    return remote::encodeFrame(remote::protocol::encode(
        remote::protocol::Call{QStringLiteral("TServerMethods2.ValidarBuzon"),
                               {textParam("Buzon", Code), textParam("clave", Password)}}));
}

// Unknown stands for "not an error message", so comparing with a real code fails on anything else.
ErrorCode codeOf(const QCborValue& message)
{
    return message.isMap() && RawPeer::kind(message) == Kind::Error ? RawPeer::error(message).code()
                                                                    : ErrorCode::Unknown;
}

// The next whole message on a socket (TLS or not), or an invalid value.
QCborValue readMessage(QTcpSocket& socket, remote::FrameReader& reader)
{
    // A whole message already buffered is returned before the socket is read again.
    for (;;) {
        if (std::optional<QByteArray> payload = reader.next())
            return remote::decodePayload(*payload);
        // Waits only when nothing is pending; 10 s without data gives the invalid value.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(10000))
            return QCborValue();
        reader.append(socket.readAll());
    }
}

// The bytes that the server's end of a loopback IPv4 connection holds unread
// (/proc/net/tcp); -1 when it is not found.
int unreadByServer(RawPeer& peer)
{
    const auto hexAddress = [](const QHostAddress& address, quint16 port) {
        const quint32 inMemory = qToBigEndian(address.toIPv4Address());
        return QStringLiteral("%1:%2")
            .arg(qFromLittleEndian(inMemory), 8, 16, QLatin1Char('0'))
            .arg(port, 4, 16, QLatin1Char('0'))
            .toUpper();
    };
    // On the server's side its local end is the peer's remote end and the other way round, so the
    // pair is swapped.
    const QString local = hexAddress(peer.socket().peerAddress(), peer.socket().peerPort());
    const QString remote = hexAddress(peer.socket().localAddress(), peer.socket().localPort());
    const QStringList lines = QString::fromLatin1(contents(QStringLiteral("/proc/net/tcp"))).split(u'\n');
    for (const QString& line : lines) {
        // After simplified(), field 1 is the local address:port, field 2 the remote one and field
        // 4 tx_queue:rx_queue; the part after the colon is the receive queue, the bytes the server
        // has not read.
        const QStringList fields = line.simplified().split(u' ');
        if (fields.size() > 4 && fields[1] == local && fields[2] == remote)
            return fields[4].section(u':', 1).toInt(nullptr, 16);
    }
    return -1;
}

// Debian's HAProxy in front of the servers, as docs/server.md sets it up:
// TCP mode, the PROXY header on every connection and on every health check,
// and checks that make a TLS handshake. It listens on the balancer's
// address and connects from it; its checks come every 100 ms.
class Haproxy {
public:
    Haproxy(const QStringList& servers)
    {
        // The stats socket lets states() query the servers; `source` makes the balancer connect
        // from Balancer, the address the servers trust; checks every 100 ms mark a server down
        // after 2 failures and up after 1 success; leastconn spreads members over the servers.
        QString configuration = QStringLiteral("global\n"
                                               "    stats socket %1 mode 600 level admin\n"
                                               "defaults\n"
                                               "    mode tcp\n"
                                               "    timeout connect 5s\n"
                                               "    timeout client 60s\n"
                                               "    timeout server 60s\n"
                                               "    retries 3\n"
                                               "    option redispatch\n"
                                               "frontend tamarel\n"
                                               "    bind %2:9087\n"
                                               "    default_backend tamarel_servers\n"
                                               "backend tamarel_servers\n"
                                               "    balance leastconn\n"
                                               "    source %2\n"
                                               "    default-server inter 100ms fall 2 rise 1\n")
                                    .arg(socketPath(), Balancer);
        for (int i = 0; i < servers.size(); ++i) {
            // Every server gets the PROXY v2 header on client connections and on health checks,
            // and the checks open TLS without verifying the certificate, the kind of check
            // healthChecksOfARealBalancerAreQuiet expects to leave no log line.
            configuration += QStringLiteral("    server s%1 %2:9087 check port 9087 check-send-proxy "
                                            "send-proxy-v2 check-ssl verify none\n")
                                 .arg(i)
                                 .arg(servers[i]);
        }
        // The configuration goes into the temporary directory, which lives as long as this object
        // and also holds the stats socket.
        setContents(m_dir.filePath(QStringLiteral("haproxy.cfg")), configuration.toUtf8());
        // Merged channels, so output() returns errors and messages together for a failure text.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // -db keeps the process in the foreground under m_process, so the destructor's kill stops
        // it.
        m_process.start(QStringLiteral("haproxy"), {QStringLiteral("-db"), QStringLiteral("-f"),
                                                    m_dir.filePath(QStringLiteral("haproxy.cfg"))});
    }
    // Killing and waiting keeps a balancer from outliving its test and holding on to its address
    // and port.
    ~Haproxy()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

    // True once the process has started; false when the program cannot be run.
    bool started() { return m_process.waitForStarted(); }
    QString output() { return QString::fromUtf8(m_process.readAll()); }

    // The servers' states as the balancer's checks found them ("UP", "DOWN").
    QStringList states()
    {
        QLocalSocket stats;
        stats.connectToServer(socketPath());
        if (!stats.waitForConnected(2000))
            return {};
        // The socket answers "show stat" with CSV; reading goes on until 2 s pass without data.
        stats.write("show stat\n");
        QByteArray answer;
        while (stats.waitForReadyRead(2000))
            answer += stats.readAll();
        const QStringList lines = QString::fromUtf8(answer).split(u'\n', Qt::SkipEmptyParts);
        if (lines.isEmpty())
            return {};
        // The first line is the CSV header, so the status column is found by name rather than by
        // position.
        const int status = int(lines.first().split(u',').indexOf(QStringLiteral("status")));
        QStringList states;
        for (const QString& line : lines) {
            const QStringList fields = line.split(u',');
            // Only rows of the backend whose server name starts with 's' (s0, s1, ...) are taken,
            // so the states come in the order the servers were given.
            if (fields.value(0) == u"tamarel_servers" && fields.value(1).startsWith(u's'))
                states << fields.value(status);
        }
        return states;
    }

private:
    // Lives in the temporary directory, so it goes with it.
    QString socketPath() const { return m_dir.filePath(QStringLiteral("stats.sock")); }

    QTemporaryDir m_dir;
    QProcess m_process;
};

} // namespace

class TestProxyProtocol : public QObject {
    Q_OBJECT

private:
    // A fresh server for each test, made in init and destroyed in cleanup.
    std::unique_ptr<TestServer> m_server;

    // Every start trusts PROXY headers from Balancer alone; a test's own options come after.
    void startServer(const QStringList& options = {})
    {
        m_server->start(QStringList{QStringLiteral("--proxy-from"), Balancer} + options);
    }

    // A raw peer from the balancer's address, its header sent.
    void connectThroughBalancer(RawPeer& peer, const QByteArray& header)
    {
        // The third argument binds the local end to Balancer, so the server sees the connection as
        // coming from the trusted balancer.
        QVERIFY(peer.connectTo(Address, Port, Balancer));
        peer.send(header);
    }

    // Signs in through the balancer; the answer's kind.
    Kind signInThroughBalancer(RawPeer& peer, const QByteArray& header)
    {
        // Every failure along the way reads as Error, so a test expecting Result fails whichever
        // step went wrong.
        if (!peer.connectTo(Address, Port, Balancer))
            return Kind::Error;
        peer.send(header + helloFrame());
        if (RawPeer::kind(peer.read()) != Kind::Hello)
            return Kind::Error;
        peer.send(signInFrame());
        // The answer is the last message before the connection closes or 1.5 s pass; none at all
        // also counts as Error.
        const QList<QCborValue> answers = peer.readUntilClosed(1500);
        return answers.isEmpty() ? Kind::Error : RawPeer::kind(answers.last());
    }

private slots:
    // One community and one mailbox are enough for every sign-in here.
    void init()
    {
        m_server = std::make_unique<TestServer>(Address);
        m_server->addCommunity(87);
        m_server->addMailbox(Code, Password, QStringLiteral("María"));
    }

    void cleanup() { m_server.reset(); }

    // Each row gives the bytes, the expected status and, for Complete only, the header length and
    // the source address and port; an empty source means the header named no client.
    void parse_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<ProxyHeader::Status>("status");
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("source"); // empty: the connection's own address stands
        QTest::addColumn<int>("sourcePort");
        using S = ProxyHeader::Status;
        const QByteArray v4 = "PROXY TCP4 192.0.2.40 10.0.0.5 56324 9087\r\n";
        const QByteArray v6 = "PROXY TCP6 2001:db8::7 2001:db8::1 4000 9087\r\n";
        const QByteArray frame = helloFrame();

        QTest::newRow("text TCP4, the client's bytes after it")
            << v4 + frame << S::Complete << int(v4.size()) << "192.0.2.40" << 56324;
        QTest::newRow("text TCP6") << v6 << S::Complete << int(v6.size()) << "2001:db8::7" << 4000;
        // An IPv4-mapped IPv6 source is given back as plain IPv4; ports 0 and 65535 are both in
        // range.
        QTest::newRow("text TCP6 holding an IPv4 client")
            << QByteArray("PROXY TCP6 ::ffff:192.0.2.9 ::1 0 65535\r\n") << S::Complete << 41 << "192.0.2.9"
            << 0;
        // 15 bytes: "PROXY UNKNOWN" and its CR LF.
        QTest::newRow("text UNKNOWN, short")
            << QByteArray("PROXY UNKNOWN\r\n") << S::Complete << 15 << "" << 0;
        // The longest text a version 1 header may be, 107 bytes with its CR LF; one byte more is
        // Bad.
        const QByteArray longest = "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                                   "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";
        QTest::newRow("text UNKNOWN, longest") << longest << S::Complete << 107 << "" << 0;
        QTest::newRow("text one byte too long")
            << QByteArray(longest).insert(14, ' ') << S::Bad << 0 << "" << 0;
        // 14 + 120 = 134 bytes with no line end: Bad once 107 bytes pass without one, instead of
        // waiting for more.
        QTest::newRow("text without a line end in 107 bytes")
            << QByteArray("PROXY UNKNOWN ") + QByteArray(120, 'f') << S::Bad << 0 << "" << 0;
        // A prefix of a valid header asks for more, while a malformed one is refused at once.
        QTest::newRow("text cut short") << v4.left(25) << S::NeedMore << 0 << "" << 0;
        QTest::newRow("text waiting for its line feed") << v4.chopped(1) << S::NeedMore << 0 << "" << 0;
        // Only CR LF ends the line; a lone LF, or a lone CR inside it, is Bad.
        QTest::newRow("text ended by a line feed alone")
            << QByteArray(v4).remove(v4.size() - 2, 1) << S::Bad << 0 << "" << 0;
        QTest::newRow("text with a carriage return alone")
            << QByteArray(v4).replace("\r\n", "\rX\r\n") << S::Bad << 0 << "" << 0;
        // Address and port fields are strict: no leading zeros, no short forms, no NUL, ports 0 to
        // 65535 in plain digits.
        QTest::newRow("text with a leading zero in an address")
            << QByteArray(v4).replace("192.0.2.40", "192.0.2.040") << S::Bad << 0 << "" << 0;
        QTest::newRow("text with a short address")
            << QByteArray(v4).replace("192.0.2.40", "192.0.2") << S::Bad << 0 << "" << 0;
        QTest::newRow("text with a NUL in an address")
            << QByteArray(v4).replace("192.0.2.40", QByteArray("192.0.2.4\0x", 11)) << S::Bad << 0 << "" << 0;
        QTest::newRow("text with a leading zero in a port")
            << QByteArray(v4).replace("56324", "05632") << S::Bad << 0 << "" << 0;
        QTest::newRow("text with a port too big")
            << QByteArray(v4).replace("56324", "65536") << S::Bad << 0 << "" << 0;
        QTest::newRow("text with a port not a number")
            << QByteArray(v4).replace("56324", "5632a") << S::Bad << 0 << "" << 0;
        QTest::newRow("text with a negative port")
            << QByteArray(v4).replace("56324", "-1") << S::Bad << 0 << "" << 0;
        QTest::newRow("text TCP4 with IPv6 addresses")
            << QByteArray(v6).replace("TCP6", "TCP4") << S::Bad << 0 << "" << 0;
        QTest::newRow("text missing a port")
            << QByteArray("PROXY TCP4 192.0.2.40 10.0.0.5 56324\r\n") << S::Bad << 0 << "" << 0;
        QTest::newRow("text with a field too many")
            << QByteArray("PROXY TCP4 192.0.2.40 10.0.0.5 56324 9087 1\r\n") << S::Bad << 0 << "" << 0;
        // Fields are separated by exactly one space, and the keywords are upper case only.
        QTest::newRow("text with two spaces")
            << QByteArray(v4).replace("TCP4 ", "TCP4  ") << S::Bad << 0 << "" << 0;
        QTest::newRow("text of another protocol")
            << QByteArray(v4).replace("TCP4", "UDP4") << S::Bad << 0 << "" << 0;
        QTest::newRow("text in lower case")
            << QByteArray(v4).replace("PROXY", "proxy") << S::Bad << 0 << "" << 0;
        // No bytes yet, or the first bytes of "PROXY", could still become a header.
        QTest::newRow("nothing yet") << QByteArray() << S::NeedMore << 0 << "" << 0;
        QTest::newRow("the first bytes of a text header") << QByteArray("PRO") << S::NeedMore << 0 << "" << 0;
        // Anything else first, a frame or the opening bytes of a TLS record, is Bad at once.
        QTest::newRow("a frame instead") << frame << S::Bad << 0 << "" << 0;
        QTest::newRow("a TLS hello instead") << QByteArray::fromHex("160301020001") << S::Bad << 0 << "" << 0;

        // The TCP4 header is 28 bytes: 16 fixed, 12 of addresses and ports.
        const QByteArray b4 = binaryHeader(QStringLiteral("192.0.2.40"));
        QTest::newRow("binary TCP4, the client's bytes after it")
            << b4 + frame << S::Complete << 28 << "192.0.2.40" << 40000;
        // A no-op extension and a unique id, as balancers send them.
        const QByteArray extensions = QByteArray::fromHex("0400036162630500040a0b0c0d");
        // Extensions after the addresses are counted in the length and passed over: 16 + 36 + 13
        // bytes here.
        const QByteArray b6 = binaryHeader(QStringLiteral("2001:db8::7"), extensions);
        QTest::newRow("binary TCP6 with extensions")
            << b6 + frame << S::Complete << int(16 + 36 + extensions.size()) << "2001:db8::7" << 40000;
        // LOCAL is complete but names no one, so the connection's own address stands; addresses
        // sent with it are passed over.
        QTest::newRow("binary LOCAL")
            << binaryHeader(0x20, 0x00, QByteArray()) + frame << S::Complete << 16 << "" << 0;
        QTest::newRow("binary LOCAL with addresses, ignored")
            << binaryHeader(0x20, 0x11, b4.mid(16)) << S::Complete << 28 << "" << 0;
        // PROXY with an unspecified family, or over UDP, is complete without naming a client.
        QTest::newRow("binary PROXY of an unspecified family")
            << binaryHeader(0x21, 0x00, QByteArray()) << S::Complete << 16 << "" << 0;
        QTest::newRow("binary PROXY over UDP")
            << binaryHeader(0x21, 0x12, b4.mid(16)) << S::Complete << 28 << "" << 0;
        // The high nibble of the command byte is the version; only 2 is taken.
        QTest::newRow("binary of version 1")
            << binaryHeader(0x11, 0x11, b4.mid(16)) << S::Bad << 0 << "" << 0;
        QTest::newRow("binary of version 3")
            << binaryHeader(0x31, 0x11, b4.mid(16)) << S::Bad << 0 << "" << 0;
        QTest::newRow("binary with an unknown command")
            << binaryHeader(0x22, 0x11, b4.mid(16)) << S::Bad << 0 << "" << 0;
        QTest::newRow("binary with an unknown family")
            << binaryHeader(0x21, 0x41, b4.mid(16)) << S::Bad << 0 << "" << 0;
        QTest::newRow("binary with an unknown transport")
            << binaryHeader(0x21, 0x13, b4.mid(16)) << S::Bad << 0 << "" << 0;
        // Prefixes of a binary header, signature included, ask for more.
        QTest::newRow("binary cut short") << b4.left(20) << S::NeedMore << 0 << "" << 0;
        QTest::newRow("binary signature cut short") << Signature.left(7) << S::NeedMore << 0 << "" << 0;
        QTest::newRow("binary with a wrong signature byte")
            << QByteArray(b4).replace(9, 1, "X") << S::Bad << 0 << "" << 0;
        // The announced 65535 alone is over the limit, so the header is Bad before its body
        // arrives; MaxLength - 16 is still within it and asks for more.
        QTest::newRow("binary length too big, however little came")
            << Signature + "\x21\x11" + bigEndian16(65535) << S::Bad << 0 << "" << 0;
        QTest::newRow("binary length just within the limit, cut short")
            << Signature + "\x21\x11" + bigEndian16(ProxyHeader::MaxLength - 16) << S::NeedMore << 0 << ""
            << 0;
        // The length must cover the family's address block: 8 bytes is short of IPv4's 12, and 12
        // short of IPv6's 36.
        QTest::newRow("binary too short for its addresses")
            << binaryHeader(0x21, 0x11, b4.mid(16, 8)) << S::Bad << 0 << "" << 0;
        QTest::newRow("binary TCP6 with IPv4-sized addresses")
            << binaryHeader(0x21, 0x21, b4.mid(16)) << S::Bad << 0 << "" << 0;
        // An extension whose own length runs past the end of the header is refused.
        QTest::newRow("binary with an extension overrunning it")
            << binaryHeader(QStringLiteral("192.0.2.40"), QByteArray::fromHex("04000a6162")) << S::Bad << 0
            << "" << 0;
    }

    void parse()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(ProxyHeader::Status, status);
        QFETCH(int, length);
        QFETCH(QString, source);
        QFETCH(int, sourcePort);
        const ProxyHeader header = ProxyHeader::parse(bytes);
        QCOMPARE(header.status, status);
        // Every Bad result carries an error text, and no other status does.
        QCOMPARE(header.error.isEmpty(), status != ProxyHeader::Status::Bad);
        // Length and source mean something only for a complete header.
        if (status != ProxyHeader::Status::Complete)
            return;
        QCOMPARE(header.length, length);
        // A null source prints as the empty string, matching the rows that name no client.
        QCOMPARE(header.source.toString(), source);
        QCOMPARE(int(header.sourcePort), sourcePort);
    }

    // The reader takes the bytes of an incomplete header off the socket: that
    // is safe only when every prefix of a header asks for more, never more
    // than the header is.
    void everyPrefixOfAHeaderAsksForMore_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("text TCP4") << textHeader(QStringLiteral("192.0.2.40"));
        QTest::newRow("text TCP6") << textHeader(QStringLiteral("2001:db8::7"));
        QTest::newRow("text UNKNOWN") << QByteArray("PROXY UNKNOWN\r\n");
        QTest::newRow("binary TCP4") << binaryHeader(QStringLiteral("192.0.2.40"));
        QTest::newRow("binary TCP6 with extensions")
            << binaryHeader(QStringLiteral("2001:db8::7"), QByteArray::fromHex("0400036162630500040a0b0c0d"));
        QTest::newRow("binary LOCAL") << binaryHeader(0x20, 0x00, QByteArray());
    }

    void everyPrefixOfAHeaderAsksForMore()
    {
        QFETCH(QByteArray, header);
        // Every strict prefix, from 0 bytes up, must be NeedMore, so the server never takes bytes
        // past a header it has not finished.
        for (qsizetype n = 0; n < header.size(); ++n)
            QVERIFY2(ProxyHeader::parse(header.left(n)).status == ProxyHeader::Status::NeedMore,
                     qPrintable(QStringLiteral("%1 bytes").arg(n)));
        // Bytes after the header that look like a TLS record and another "PROXY" line must not be
        // taken: the length is exactly the header's.
        const ProxyHeader whole = ProxyHeader::parse(header + "\x16\x03\x01PROXY \r\n");
        QCOMPARE(whole.status, ProxyHeader::Status::Complete);
        QCOMPARE(whole.length, int(header.size()));
    }

    void addressRanges_data()
    {
        QTest::addColumn<QString>("range");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QStringList>("inside");
        QTest::addColumn<QStringList>("outside");
        // A single IPv4 address matches its IPv4-mapped IPv6 form too, but not an IPv6 address
        // such as ::1.
        QTest::newRow("one IPv4 address") << "10.0.0.5" << true << QStringList{"10.0.0.5", "::ffff:10.0.0.5"}
                                          << QStringList{"10.0.0.6", "::1"};
        QTest::newRow("an IPv4 range") << "10.0.0.0/24" << true << QStringList{"10.0.0.0", "10.0.0.255"}
                                       << QStringList{"10.0.1.0", "9.255.255.255"};
        QTest::newRow("an IPv4 range written from a host")
            << "10.0.0.77/24" << true << QStringList{"10.0.0.1"} << QStringList{"10.0.1.1"};
        // An IPv6 range holds no IPv4 address.
        QTest::newRow("an IPv6 range")
            << "fd00::/8" << true << QStringList{"fd12:3456::1"} << QStringList{"fe80::1", "10.0.0.1"};
        QTest::newRow("one IPv6 address")
            << "2001:db8::9" << true << QStringList{"2001:db8::9"} << QStringList{"2001:db8::8"};
        // Prefixes beyond the family's bits, empty or zero-led prefixes, short or zero-led
        // addresses, host names and the empty text all fail to parse.
        QTest::newRow("prefix too long for IPv4") << "10.0.0.0/33" << false << QStringList{} << QStringList{};
        QTest::newRow("prefix too long for IPv6") << "::/129" << false << QStringList{} << QStringList{};
        QTest::newRow("empty prefix") << "10.0.0.0/" << false << QStringList{} << QStringList{};
        QTest::newRow("prefix with a leading zero")
            << "10.0.0.0/08" << false << QStringList{} << QStringList{};
        QTest::newRow("a short address") << "10.0.0/24" << false << QStringList{} << QStringList{};
        QTest::newRow("a leading zero") << "010.0.0.1" << false << QStringList{} << QStringList{};
        QTest::newRow("a host name") << "balancer.example" << false << QStringList{} << QStringList{};
        QTest::newRow("nothing") << "" << false << QStringList{} << QStringList{};
    }

    void addressRanges()
    {
        QFETCH(QString, range);
        QFETCH(bool, valid);
        QFETCH(QStringList, inside);
        QFETCH(QStringList, outside);
        const std::optional<AddressRange> parsed = AddressRange::parse(range);
        QCOMPARE(parsed.has_value(), valid);
        // Invalid rows have empty lists, so parsed is dereferenced only when it holds a value.
        for (const QString& address : std::as_const(inside))
            QVERIFY2(parsed->contains(QHostAddress(address)), qPrintable(address));
        for (const QString& address : std::as_const(outside))
            QVERIFY2(!parsed->contains(QHostAddress(address)), qPrintable(address));
    }

    void serveRefusesABadBalancerAddress()
    {
        QByteArray errors;
        // The serve command with a /40 prefix must exit with status 2 and say why on standard
        // error.
        QCOMPARE(TestServer::runCommand({QStringLiteral("serve"), QStringLiteral("--db"),
                                         m_server->databasePath(), QStringLiteral("--bind"), Address,
                                         QStringLiteral("--proxy-from"), QStringLiteral("10.0.0.0/40")},
                                        QByteArray(), nullptr, &errors),
                 2);
        QVERIFY2(errors.contains("--proxy-from needs an IP address or a range"), errors.constData());
    }

    // The client that the header names is the one logged, throttled and
    // recorded in the journal, whichever form the header takes.
    void theNamedClientIsTheClient_data()
    {
        // The rows cover both header forms and both families; the last sends its header in pieces.
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QString>("client");
        QTest::newRow("text TCP4") << textHeader(QStringLiteral("203.0.113.7")) << "203.0.113.7";
        QTest::newRow("text TCP6") << textHeader(QStringLiteral("2001:db8::7")) << "2001:db8::7";
        QTest::newRow("binary TCP4") << binaryHeader(QStringLiteral("203.0.113.8")) << "203.0.113.8";
        QTest::newRow("binary TCP6 with extensions")
            << binaryHeader(QStringLiteral("2001:db8::8"), QByteArray::fromHex("0400036162630500040a0b0c0d"))
            << "2001:db8::8";
        // Sent a byte at a time, the header is still read whole and alone.
        QTest::newRow("text header in pieces") << textHeader(QStringLiteral("203.0.113.9")) << "203.0.113.9";
    }

    void theNamedClientIsTheClient()
    {
        QFETCH(QByteArray, header);
        QFETCH(QString, client);
        startServer();
        RawPeer peer;
        QVERIFY(peer.connectTo(Address, Port, Balancer));
        // The data tag chooses the piecewise send.
        if (QByteArray(QTest::currentDataTag()).contains("pieces")) {
            // Each piece is taken off the socket before the next comes.
            for (qsizetype at = 0; at < header.size(); at += 9) {
                // 9 bytes at a time, so the header reaches the server over several reads.
                peer.send(header.mid(at, 9));
                // Polls until the server's receive queue is empty, proving each piece was taken
                // before the next is sent.
                QTRY_COMPARE(unreadByServer(peer), 0);
            }
            peer.send(helloFrame());
        } else {
            peer.send(header + helloFrame()); // as a balancer does: the header and what follows at once
        }
        // The hello proves the header was consumed and the frame after it read as the first
        // message.
        QCOMPARE(RawPeer::kind(peer.read()), Kind::Hello);
        peer.send(signInFrame());
        QCOMPARE(RawPeer::kind(peer.read(10000)), Kind::Result);
        // The sign-in's journal entry, as the client records it.
        peer.call(QStringLiteral("PonerAcceso"),
                  {integerParam("Motivo", 4), integerParam("Mensaje", 0), textParam("Buzon", Code)});
        // The journal call succeeded, so there is an entry for reason 4.
        QCOMPARE(RawPeer::kind(peer.read(10000)), Kind::Result);

        msgserver::JournalFilter logins;
        // Reason 4 matches the Motivo sent above.
        logins.reason = 4;
        const QList<msgserver::JournalEntry> journal = m_server->journal(logins);
        QCOMPARE(journal.size(), 1);
        // The journal records the client the header named, not Balancer.
        QCOMPARE(journal.first().peer, client);
        // The connection line names both the client and the balancer it came through.
        QCOMPARE(m_server->logCount(QStringLiteral("connection from %1 through %2 on port 9087, plain TCP")
                                        .arg(client, Balancer)),
                 1);
        QCOMPARE(m_server->logCount(QStringLiteral("hello from %1 on port 9087").arg(client)), 1);
    }

    // A balancer's health check speaks for the balancer.
    void healthChecksKeepTheBalancersAddress_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("text UNKNOWN") << QByteArray("PROXY UNKNOWN\r\n");
        QTest::newRow("binary LOCAL") << binaryHeader(0x20, 0x00, QByteArray());
    }

    void healthChecksKeepTheBalancersAddress()
    {
        QFETCH(QByteArray, header);
        startServer();
        RawPeer peer;
        // The header names no client, so every log line names the balancer as the peer.
        connectThroughBalancer(peer, header + helloFrame());
        QCOMPARE(RawPeer::kind(peer.read()), Kind::Hello);
        // Without a named client the line has no "through" part.
        QCOMPARE(m_server->logCount(QStringLiteral("connection from %1 on port 9087").arg(Balancer)), 1);
        QCOMPARE(m_server->logCount(QStringLiteral("hello from %1 ").arg(Balancer)), 1);
    }

    // Two members behind one balancer are two addresses to the caps; the
    // same member twice is one.
    void capsCountTheNamedClient_data()
    {
        QTest::addColumn<QString>("cap");
        QTest::addColumn<bool>("signIn");
        QTest::newRow("signing in") << "--max-pending-per-address" << false;
        QTest::newRow("signed in") << "--max-clients-per-address" << true;
    }

    void capsCountTheNamedClient()
    {
        QFETCH(QString, cap);
        QFETCH(bool, signIn);
        // The cap under test is 1 per address.
        startServer({cap, QStringLiteral("1")});
        const QByteArray first = binaryHeader(QStringLiteral("203.0.113.1"));
        const QByteArray second = textHeader(QStringLiteral("203.0.113.2"));
        RawPeer a;
        RawPeer b;
        RawPeer again;
        if (signIn) {
            QCOMPARE(signInThroughBalancer(a, first), Kind::Result);
            QCOMPARE(signInThroughBalancer(b, second), Kind::Result);
            // The third sign-in shares the first's named client and is over the cap of one, while
            // two different clients behind the same balancer both pass.
            QCOMPARE(signInThroughBalancer(again, first), Kind::Error);
        } else {
            // a and b each get a hello back and stay signing in, taking their addresses' only
            // places.
            for (RawPeer* peer : {&a, &b}) {
                connectThroughBalancer(*peer, (peer == &a ? first : second) + helloFrame());
                QCOMPARE(RawPeer::kind(peer->read()), Kind::Hello);
            }
            // Only the header is sent: the refusal comes as soon as the named client is known.
            connectThroughBalancer(again, first);
            const QList<QCborValue> refused = again.readUntilClosed();
            // Exactly one message, ServerFull, then the connection is closed.
            QCOMPARE(refused.size(), 1);
            QCOMPARE(codeOf(refused.first()), ErrorCode::ServerFull);
        }
        // The refusal leaves the earlier connections open.
        QVERIFY(a.isOpen() && b.isOpen());
        // The refusal is logged for the named client only, never for the other client or the
        // balancer; QTRY waits for the log line to appear.
        QTRY_COMPARE(m_server->logCount(QStringLiteral("refusing connections from 203.0.113.1")), 1);
        QCOMPARE(m_server->logCount(QStringLiteral("refusing connections from 203.0.113.2")), 0);
        QCOMPARE(m_server->logCount(QStringLiteral("refusing connections from %1").arg(Balancer)), 0);
    }

    // From a balancer, a header must come first, whole and well-formed:
    // otherwise the connection is closed without a word, and the refusal is
    // logged once a minute, not once a connection.
    void aBalancerConnectionWithoutAGoodHeaderIsClosed_data()
    {
        // Each row is what the balancer sends first and the reason the log must give.
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QString>("why");
        QTest::newRow("a hello instead") << helloFrame() << "bad PROXY header: no PROXY header";
        QTest::newRow("a TLS hello instead")
            << QByteArray::fromHex("16030100a5010000a10303") << "no PROXY header";
        // Silence and a header cut short both run into the 2 s login timeout set in the slot.
        QTest::newRow("silence") << QByteArray() << "no PROXY header within 2 s";
        QTest::newRow("a header cut short")
            << textHeader(QStringLiteral("203.0.113.7")).left(20) << "no PROXY header within 2 s";
        // A text header with no line end in its first 107 bytes is refused without waiting for the
        // rest.
        QTest::newRow("a text header too long")
            << QByteArray("PROXY UNKNOWN ") + QByteArray(200, 'f') + "\r\n"
            << "no line end within 107 bytes";
        // 16 + 65000 bytes are announced, over the limit named in the log.
        QTest::newRow("a binary header too long")
            << Signature + "\x21\x11" + bigEndian16(65000) + QByteArray(1000, '\0') << "over 4096";
        // Byte 12 is the command byte; 0x31 makes it version 3.
        QTest::newRow("a binary header of another version")
            << QByteArray(binaryHeader(QStringLiteral("203.0.113.7"))).replace(12, 1, "\x31")
            << "of version 3";
    }

    void aBalancerConnectionWithoutAGoodHeaderIsClosed()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QString, why);
        // A 2 s login timeout keeps the silent cases short.
        startServer({QStringLiteral("--login-timeout"), QStringLiteral("2")});
        // Two connections with the same fault; the counts below show the second refusal is not
        // logged again.
        for (int i = 0; i < 2; ++i) {
            RawPeer peer;
            connectThroughBalancer(peer, sent);
            // Closed with no message sent back.
            QVERIFY(peer.readUntilClosed(10000).isEmpty());
            QVERIFY(!peer.isOpen());
        }
        QTRY_COMPARE(m_server->logCount(QStringLiteral("refusing connections from %1").arg(Balancer)), 1);
        QCOMPARE(m_server->logCount(why), 1);
        // No hello was served on any bad connection.
        QCOMPARE(m_server->logCount(QStringLiteral("hello from")), 0);
        // The balancer's next good connection is served.
        RawPeer good;
        // The earlier refusals do not shut the balancer out.
        QCOMPARE(signInThroughBalancer(good, textHeader(QStringLiteral("203.0.113.7"))), Kind::Result);
    }

    // Only the balancers named are believed: anyone else's header is a bad
    // first message, refused as such, and names no one.
    void aHeaderFromAnotherPeerIsABadMessage_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("text") << textHeader(QStringLiteral("203.0.113.7"));
        QTest::newRow("binary") << binaryHeader(QStringLiteral("203.0.113.7"));
    }

    void aHeaderFromAnotherPeerIsABadMessage()
    {
        QFETCH(QByteArray, header);
        startServer();
        RawPeer peer;
        // Stranger is not in --proxy-from, so its header is read as an ordinary first message.
        QVERIFY(peer.connectTo(Address, Port, Stranger));
        peer.send(header + helloFrame());
        const QList<QCborValue> answers = peer.readUntilClosed();
        // One BadRequest answer, then the connection is closed.
        QCOMPARE(answers.size(), 1);
        QCOMPARE(codeOf(answers.first()), ErrorCode::BadRequest);
        // The log names the stranger itself and never the client its header claimed.
        QCOMPARE(m_server->logCount(QStringLiteral("connection from %1 on port").arg(Stranger)), 1);
        QCOMPARE(m_server->logCount(QStringLiteral("203.0.113.7")), 0);
    }

    // Connections waiting for their header hold places among those signing
    // in: a balancer that opens connections and sends nothing fills the cap
    // in all, and no more.
    void connectionsWaitingForAHeaderCountAmongThoseSigningIn()
    {
        // At most 2 connections may be signing in at once.
        startServer({QStringLiteral("--max-pending"), QStringLiteral("2")});
        RawPeer first;
        RawPeer second;
        RawPeer third;
        // None of the three sends anything; the first two fill the cap.
        for (RawPeer* peer : {&first, &second, &third})
            QVERIFY(peer->connectTo(Address, Port, Balancer));
        // The third is closed at once, with no message.
        QVERIFY(third.readUntilClosed().isEmpty());
        QVERIFY(!third.isOpen());
        QTRY_COMPARE(
            m_server->logCount(QStringLiteral("refusing connections from %1: too many connections signing in")
                                   .arg(Balancer)),
            1);
        // A waiting one that goes on is served; its place was kept.
        first.send(textHeader(QStringLiteral("203.0.113.7")) + helloFrame());
        // first finishes with its header and hello and is served.
        QCOMPARE(RawPeer::kind(first.read()), Kind::Hello);
        QVERIFY(second.isOpen());
    }

    // Behind Debian's HAProxy, two servers on one database: members go
    // through the balancer and keep going when one server goes, while the
    // balancer's health checks, a TLS handshake behind a PROXY header ten
    // times a second, leave no line in either server's log.
    void healthChecksOfARealBalancerAreQuiet()
    {
        // Both servers use one certificate covering both addresses, kept in a temporary directory.
        QTemporaryDir dir;
        const TestCertificates::Made made = TestCertificates::make({QStringList{Address, Stranger}});
        made.save(dir.filePath(QStringLiteral("cert.pem")), dir.filePath(QStringLiteral("key.pem")));
        const QStringList tls{QStringLiteral("--tls-cert"), dir.filePath(QStringLiteral("cert.pem")),
                              QStringLiteral("--tls-key"), dir.filePath(QStringLiteral("key.pem"))};
        // The second server shares the first's database.
        TestServer second(Stranger, m_server->databasePath());
        startServer(tls);
        second.start(QStringList{QStringLiteral("--proxy-from"), Balancer} + tls);

        // s0 is Address and s1 is Stranger, the order states() reports them in.
        Haproxy balancer({Address, Stranger});
        QVERIFY2(balancer.started(), "haproxy (Debian's package) is needed");
        // Up to 20 s for the checks to mark both servers up; the balancer's output is printed on
        // failure.
        QTRY_VERIFY2_WITH_TIMEOUT(balancer.states() == QStringList({"UP", "UP"}),
                                  qPrintable(balancer.output()), 20000);
        QTest::qWait(2000); // twenty checks of each server more

        // Signs a member in through the balancer's address with TLS pinned to the certificate's
        // fingerprint, records the login and reports whether the connection was encrypted.
        const auto signIn = [&] {
            Member member(Balancer, Code, Password);
            member.connection.setTlsPolicy(
                remote::TlsPolicy::choose(Balancer, made.fingerprint(), QString()));
            member.signIn();
            member.recordLogin();
            return member.connection.connectedEncrypted();
        };
        QVERIFY(signIn());
        // Neither log may show the balancer's checks: no connection line from the balancer, no
        // failures, no refusals, and no double space that an empty address would leave.
        for (TestServer* server : {m_server.get(), &second}) {
            const QString log = QString::fromUtf8(contents(server->logPath()));
            QCOMPARE(server->logCount(QStringLiteral("connection from %1").arg(Balancer)), 0);
            QCOMPARE(server->logCount(QStringLiteral("failed")), 0);
            QCOMPARE(server->logCount(QStringLiteral("refusing")), 0);
            QVERIFY2(!log.contains(QStringLiteral("from  ")) && !log.contains(QStringLiteral("with  ")),
                     qPrintable(log));
        }
        // The member's own address reaches the servers through the header; one sign-in means one
        // hello in all, on whichever server the balancer chose.
        QCOMPARE(m_server->logCount(QStringLiteral("hello from 127.0.0.1")) +
                     second.logCount(QStringLiteral("hello from 127.0.0.1")),
                 1);

        // One server goes: the balancer's checks find it, and members go on
        // through the other.
        m_server->kill();
        // Once the checks mark s0 down, the next sign-in must go to the second server.
        QTRY_VERIFY_WITH_TIMEOUT(balancer.states() == QStringList({"DOWN", "UP"}), 20000);
        QVERIFY(signIn());
        QVERIFY(second.logCount(QStringLiteral("hello from 127.0.0.1")) >= 1);
        QCOMPARE(second.logCount(QStringLiteral("connection from %1").arg(Balancer)), 0);
        QCOMPARE(second.logCount(QStringLiteral("failed")), 0);
    }

    // The header comes before the TLS handshake, which then runs as ever.
    void theHeaderComesBeforeTheTlsHandshake()
    {
        QTemporaryDir dir;
        const TestCertificates::Made made = TestCertificates::make({QStringList{Address}});
        made.save(dir.filePath(QStringLiteral("cert.pem")), dir.filePath(QStringLiteral("key.pem")));
        startServer({QStringLiteral("--tls-cert"), dir.filePath(QStringLiteral("cert.pem")),
                     QStringLiteral("--tls-key"), dir.filePath(QStringLiteral("key.pem"))});

        // A plain QSslSocket rather than RawPeer, since the header must go out before encryption
        // starts.
        QSslSocket socket;
        // The test certificate is not verified here.
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        // Port 0 lets the system choose the local port; the address is the balancer's.
        QVERIFY(socket.bind(QHostAddress(Balancer), 0));
        socket.connectToHost(Address, Port);
        QVERIFY(socket.waitForConnected(5000));
        // The header is written in the clear, and only then does the handshake start.
        socket.write(binaryHeader(QStringLiteral("2001:db8::5")));
        socket.startClientEncryption();
        QVERIFY2(socket.waitForEncrypted(10000), qPrintable(socket.errorString()));
        socket.write(helloFrame());
        // A frame reader over the decrypted stream, since RawPeer is not used here.
        remote::FrameReader reader(remote::protocol::MaxAnswerFrame);
        QCOMPARE(RawPeer::kind(readMessage(socket, reader)), Kind::Hello);
        // Every log line names the header's client, through the balancer from the start of the
        // handshake, then alone once encrypted and at the hello.
        QCOMPARE(
            m_server->logCount(
                QStringLiteral("connection from 2001:db8::5 through %1 on port 9087, TLS handshake begun")
                    .arg(Balancer)),
            1);
        QCOMPARE(m_server->logCount(QStringLiteral("connection from 2001:db8::5 encrypted")), 1);
        QCOMPARE(m_server->logCount(QStringLiteral("hello from 2001:db8::5 ")), 1);
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestProxyProtocol)
#include "tst_proxyprotocol.moc"

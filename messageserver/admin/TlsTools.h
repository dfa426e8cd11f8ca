#pragma once

#include "messageserver/network/ServerTls.h"

#include <QCommandLineOption>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

class QCommandLineParser;
class QTextStream;

namespace msgserver {

// The administrator's certificate tools: a key and a self-signed certificate
// for a first deployment or a test, and what a certificate file says. Built
// on OpenSSL's libcrypto, which Qt's TLS backend loads anyway: the key never
// leaves this process and needs no helper program.
namespace TlsTools {

constexpr int DefaultDays = 3650;
constexpr int MaxDays = 36500;

struct Certificate {
    QString fingerprint; // SHA-256 of the DER form: 32 upper-case hex pairs joined by ':'
    QString subject;     // RFC 2253 form, e.g. "CN=mail.example.org"
    QStringList names;   // the subject alternative names
    QDateTime notBefore; // UTC
    QDateTime notAfter;  // UTC
};

struct SelfSignedRequest {
    QStringList hosts; // DNS names or IP addresses; the first is the common name
    int days = DefaultDays;
    QString folder;
    bool force = false;
};

// Writes folder/cert.pem (0644) and folder/key.pem (0600, an ECDSA P-256
// key), creating the folder when missing. Without force an existing file is
// refused before anything is written. Either both files are in place or
// neither changed. Throws remote::Error.
Certificate makeSelfSigned(const SelfSignedRequest& request);

// The first certificate of a PEM file. Throws remote::Error.
Certificate readCertificate(const QString& path);

using msgserver::fingerprintText;

// A DNS name (letters, digits, hyphens, dots) or an IP address.
bool validHost(const QString& host);

// What a certificate says, one "Label: value" line each; the fingerprint's
// line starts "SHA-256 fingerprint: ".
QString describe(const Certificate& certificate, const QDateTime& now);

// The commands "tls self-signed" and "tls show" for the command table.
QList<QCommandLineOption> selfSignedOptions();
QList<QCommandLineOption> showOptions();
int runSelfSigned(const QCommandLineParser& parser, QTextStream& out, QTextStream& err);
int runShow(const QCommandLineParser& parser, QTextStream& out);

} // namespace TlsTools

} // namespace msgserver

#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace msgserver {

// The texts of a notice, from the server's configuration: templates whose
// placeholders {nombre}, {comunidad}, {tipo}, {asunto} and {fecha} are
// filled for each notice, and the sender's name.
struct NoticeTexts {
    QString subject;
    QString fromName;
    QString text; // the plain-text part
    QString html; // the HTML part; none when empty

    // Spanish texts that say what the notice is for, and nothing more.
    static NoticeTexts defaults();
    // A template file: header lines "Subject:" and "From-Name:" (either may
    // be left out, keeping the default), an empty line, then the plain text.
    // Throws remote::Error for a file that cannot be read or that names an
    // unknown placeholder or header.
    static NoticeTexts fromTemplateFile(const QString& path);
    // The HTML part from a file, whose placeholders are filled with escaped
    // text. Throws as above.
    void setHtmlFile(const QString& path);
};

// What one notice tells.
struct NoticeFacts {
    QString owner;
    QString community;
    QString type; // the message's type letter
    QString subject;
    QDateTime generated;
};

// How the mail goes out: who sends it, to whom, and its Message-ID, which
// stays the same on every attempt, so that mail programs can tell a copy
// sent again after a crash.
struct NoticeEnvelope {
    QString from; // an address
    QString to;   // an address
    QByteArray messageId;
    QDateTime date;
};

// The notice as an Internet message (RFC 5322 and MIME): UTF-8 text in
// base64, a subject in encoded words, lines ending in CR LF.
QByteArray composeNotice(const NoticeTexts& texts, const NoticeFacts& facts, const NoticeEnvelope& envelope);

// The type letter's name in Spanish, as the client's tabs show it.
QString noticeTypeName(const QString& letter);

} // namespace msgserver

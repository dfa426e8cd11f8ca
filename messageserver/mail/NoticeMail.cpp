/*
 * Builds notice e-mails from texts holding placeholders in braces. NoticeTexts comes from built-in
 * defaults or from a template file of header lines, an empty line and a body, with an optional
 * HTML body; each text is checked for unknown placeholders when loaded. composeNotice fills the
 * placeholders from a NoticeFacts, writes headers as plain, quoted or RFC 2047 encoded text, and
 * emits a base64 plain-text body, or a multipart/alternative of plain and HTML parts under a
 * random boundary, with CRLF line ends.
 */
#include "messageserver/mail/NoticeMail.h"

#include "wire/Error.h"

#include <QFile>
#include <QHash>
#include <QLocale>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace msgserver {

namespace {

using Values = QHash<QString, QString>;

// Template and HTML files larger than this are refused.
constexpr qint64 MaxTemplateBytes = 64 * 1024;
// Longer header texts go in encoded words, which are folded onto lines of
// their own: a header line has at most 998 characters.
constexpr qsizetype MaxPlainHeaderText = 70;

const QRegularExpression& placeholder()
{
    // A placeholder is a name of ASCII letters and underscores in braces; braces around anything
    // else stay as text.
    static const QRegularExpression pattern(QStringLiteral("\\{([A-Za-z_]+)\\}"));
    return pattern;
}

const QStringList& placeholderNames()
{
    static const QStringList names = {QStringLiteral("nombre"), QStringLiteral("comunidad"),
                                      QStringLiteral("tipo"), QStringLiteral("asunto"),
                                      QStringLiteral("fecha")};
    return names;
}

void checkPlaceholders(const QString& text, const QString& where)
{
    // Throws on the first name outside placeholderNames, listing the accepted names in the
    // message.
    for (auto it = placeholder().globalMatch(text); it.hasNext();) {
        const QString name = it.next().captured(1);
        if (!placeholderNames().contains(name))
            throw remote::Error(
                QStringLiteral("%1 names {%2}, which is no placeholder of a notice (%3)")
                    .arg(where, name, QStringLiteral("{") + placeholderNames().join(u"}, {") + u'}'));
    }
}

QString fill(const QString& text, const Values& values)
{
    QString filled;
    qsizetype from = 0;
    for (auto it = placeholder().globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        // Copies the text between the previous match and this one.
        filled += QStringView(text).mid(from, match.capturedStart() - from);
        // An unknown name is put back as it stood, braces included, since the default is the whole
        // match.
        filled += values.value(match.captured(1), match.captured(0));
        from = match.capturedEnd();
    }
    // Appends the tail after the last match; text without placeholders comes back whole.
    return filled + text.mid(from);
}

QString readUtf8File(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw remote::Error(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    // The size is checked on the open file before readAll, so an oversized file is never loaded.
    if (file.size() > MaxTemplateBytes)
        throw remote::Error(QStringLiteral("%1 is larger than a notice's text may be (%2 KiB)")
                                .arg(path)
                                .arg(MaxTemplateBytes / 1024));
    QString text = QString::fromUtf8(file.readAll());
    // CRLF becomes LF, so templates saved either way split and fill alike; base64Lines restores
    // CRLF for the mail.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

// A header's text on one line: whatever could end the line or break the
// header (control characters) becomes a space.
QString oneLine(const QString& text)
{
    QString line;
    for (QChar c : text)
        line += c.category() == QChar::Other_Control ? QChar(u' ') : c;
    // simplified then collapses whitespace runs into single spaces and trims both ends.
    return line.simplified();
}

bool plainAscii(const QString& text)
{
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    }
    // Only printable ASCII passes, and "=?" is also refused, since plain text holding it could be
    // read as the start of an encoded word.
    return !text.contains(QStringLiteral("=?"));
}

// RFC 2047: UTF-8 in base64 encoded words of at most 42 bytes of text each
// (75 characters with their markers), never splitting a character, folded
// onto lines of their own.
QByteArray encodedWords(const QString& text)
{
    // Short printable ASCII goes out as is; anything else, including ASCII over 70 characters, is
    // encoded.
    if (plainAscii(text) && text.size() <= MaxPlainHeaderText)
        return text.toLatin1();
    QList<QByteArray> words;
    QByteArray piece;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A surrogate pair is taken as one character, so its four UTF-8 bytes never split across
        // words.
        qsizetype length = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QByteArray character = text.mid(i, length).toUtf8();
        i += length - 1;
        // A word closes before a character would take it past 42 bytes: 42 bytes become 56 base64
        // characters, 68 with the markers, within the 75 allowed.
        if (piece.size() + character.size() > 42) {
            words << piece;
            piece.clear();
        }
        piece += character;
    }
    if (!piece.isEmpty())
        words << piece;
    QByteArray encoded;
    for (const QByteArray& word : std::as_const(words)) {
        if (!encoded.isEmpty())
            encoded += "\r\n ";
        encoded += "=?UTF-8?B?" + word.toBase64() + "?=";
    }
    return encoded;
}

// "Name" <address>, the name quoted or encoded as it needs.
QByteArray addressWithName(const QString& name, const QString& address)
{
    const QString shown = oneLine(name);
    // An empty or blank name leaves the bare address.
    if (shown.isEmpty())
        return address.toLatin1();
    QByteArray phrase;
    if (plainAscii(shown) && shown.size() <= MaxPlainHeaderText) {
        QString quoted = shown;
        // Backslashes are doubled before quotes are escaped, so the added backslashes are not
        // doubled again: a"b becomes "a\"b".
        quoted.replace(u'\\', QStringLiteral("\\\\")).replace(u'"', QStringLiteral("\\\""));
        phrase = '"' + quoted.toLatin1() + '"';
    } else {
        // Encoded words stand unquoted in the phrase.
        phrase = encodedWords(shown);
    }
    return phrase + " <" + address.toLatin1() + '>';
}

QByteArray base64Lines(const QString& text)
{
    QString crlf = text;
    // Newlines become CRLF before encoding, so the decoded body carries the line ends mail uses.
    crlf.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    const QByteArray encoded = crlf.toUtf8().toBase64();
    QByteArray lines;
    // The base64 is cut into lines of at most 76 characters, each ended by CRLF.
    for (qsizetype at = 0; at < encoded.size(); at += 76)
        lines += encoded.mid(at, 76) + "\r\n";
    return lines;
}

QByteArray textPart(const char* subtype, const QString& text)
{
    return QByteArray("Content-Type: text/") + subtype +
           "; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64Lines(text);
}

Values valuesOf(const NoticeFacts& facts)
{
    // The date is written in local time with Spanish month names: day, month, year, hour and
    // minutes.
    const QLocale spanish(QLocale::Spanish, QLocale::Spain);
    return {{QStringLiteral("nombre"), facts.owner},
            {QStringLiteral("comunidad"), facts.community},
            {QStringLiteral("tipo"), noticeTypeName(facts.type)},
            {QStringLiteral("asunto"), facts.subject},
            {QStringLiteral("fecha"),
             spanish.toString(facts.generated.toLocalTime(), QStringLiteral("d 'de' MMMM 'de' yyyy, H:mm"))}};
}

// HTML gets escaped values, so a name or subject holding < or & stays text; the plain part uses
// them as given.
Values escaped(Values values)
{
    for (QString& value : values)
        value = value.toHtmlEscaped();
    return values;
}

} // namespace

NoticeTexts NoticeTexts::defaults()
{
    NoticeTexts texts;
    texts.subject = QStringLiteral("Nuevo mensaje en Tamarel: {asunto}");
    texts.fromName = QStringLiteral("Tamarel");
    texts.text = QStringLiteral(
        "Hola, {nombre}:\n"
        "\n"
        "El administrador de su comunidad, {comunidad}, le ha dejado un nuevo mensaje en Tamarel.\n"
        "\n"
        "    Tipo: {tipo}\n"
        "    Asunto: {asunto}\n"
        "    Fecha: {fecha}\n"
        "\n"
        "Para leerlo, abra Tamarel y entre en su buzón con su código y su contraseña.\n"
        "\n"
        "Este aviso se envía automáticamente; no responda a este correo. Tamarel nunca le pedirá\n"
        "su contraseña por correo electrónico.\n");
    return texts;
}

NoticeTexts NoticeTexts::fromTemplateFile(const QString& path)
{
    NoticeTexts texts = defaults();
    const QString content = readUtf8File(path);
    // A file starting with an empty line has no header lines; otherwise the first blank line ends
    // them.
    const qsizetype blank = content.startsWith(u'\n') ? 0 : content.indexOf(QStringLiteral("\n\n"));
    if (blank < 0)
        throw remote::Error(
            QStringLiteral("%1: the header lines (Subject:, From-Name:) end with an empty line, and the "
                           "notice's text follows it")
                .arg(path));
    // Each line must be Subject or From-Name, in any case; a line without a colon gives colon -1
    // and is refused, and a repeated header keeps its last value.
    for (const QString& line : content.left(blank).split(u'\n', Qt::SkipEmptyParts)) {
        const qsizetype colon = line.indexOf(u':');
        const QString name = line.left(colon).trimmed();
        const QString value = line.mid(colon + 1).trimmed();
        if (colon > 0 && name.compare(QStringLiteral("Subject"), Qt::CaseInsensitive) == 0)
            texts.subject = value;
        else if (colon > 0 && name.compare(QStringLiteral("From-Name"), Qt::CaseInsensitive) == 0)
            texts.fromName = value;
        else
            throw remote::Error(
                QStringLiteral("%1: '%2' is not a header line of a notice (Subject:, From-Name:)")
                    .arg(path, line));
    }
    // The body is trimmed and ended with exactly one newline.
    texts.text = content.mid(blank).trimmed() + u'\n';
    // An empty Subject: value is refused here, after all headers are read.
    if (texts.text.trimmed().isEmpty() || texts.subject.isEmpty())
        throw remote::Error(QStringLiteral("%1: a notice needs a subject and a text").arg(path));
    checkPlaceholders(texts.subject, path);
    checkPlaceholders(texts.text, path);
    return texts;
}

void NoticeTexts::setHtmlFile(const QString& path)
{
    html = readUtf8File(path);
    if (html.trimmed().isEmpty())
        throw remote::Error(QStringLiteral("%1 is empty").arg(path));
    checkPlaceholders(html, path);
}

QString noticeTypeName(const QString& letter)
{
    static const QHash<QString, QString> names = {{QStringLiteral("C"), QStringLiteral("Contabilidad")},
                                                  {QStringLiteral("R"), QStringLiteral("Recibo")},
                                                  {QStringLiteral("N"), QStringLiteral("Aviso")},
                                                  {QStringLiteral("A"), QStringLiteral("Acta")}};
    // An unknown type letter is shown as it is.
    return names.value(letter, letter);
}

QByteArray composeNotice(const NoticeTexts& texts, const NoticeFacts& facts, const NoticeEnvelope& envelope)
{
    const Values values = valuesOf(facts);
    QByteArray mail;
    mail += "Date: " + envelope.date.toLocalTime().toString(Qt::RFC2822Date).toLatin1() + "\r\n";
    mail += "From: " + addressWithName(texts.fromName, envelope.from) + "\r\n";
    mail += "To: " + envelope.to.toLatin1() + "\r\n";
    // The subject is filled and then flattened to one line before encoding, so a value with a line
    // break cannot start a new header.
    mail += "Subject: " + encodedWords(oneLine(fill(texts.subject, values))) + "\r\n";
    mail += "Message-ID: " + envelope.messageId + "\r\n";
    mail += "MIME-Version: 1.0\r\n";
    // Auto-replies (vacation notices) are not sent back to a notice.
    mail += "Auto-Submitted: auto-generated\r\n";
    const QString text = fill(texts.text, values);
    // Without HTML, the text part's headers follow the mail's own directly, giving a single-part
    // message.
    if (texts.html.isEmpty())
        return mail + textPart("plain", text);
    // The boundary holds "_", which base64 never does, so no line of the base64 parts can match
    // it.
    const QByteArray boundary =
        "=_tamarel_" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    mail += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
    mail += "--" + boundary + "\r\n" + textPart("plain", text);
    mail += "--" + boundary + "\r\n" + textPart("html", fill(texts.html, escaped(values)));
    // The closing delimiter ends with two extra hyphens.
    return mail + "--" + boundary + "--\r\n";
}

} // namespace msgserver

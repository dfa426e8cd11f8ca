/*
 * Checks administrator input and throws remote::Error with a message naming the first rule that is
 * broken; each check simply returns when the value passes.
 */
#include "messageserver/admin/Validation.h"

#include "messageserver/mail/MailAddress.h"
#include "wire/Error.h"

#include <QFileInfo>
#include <QStringList>

using remote::Error;

namespace msgserver {

namespace Validation {

// For community 7 the required digits are "007", so "A007xyz" passes and "A7xyz" fails. The length
// check runs first, so mid(1, 3) always has three characters to compare.
void checkMailboxCode(const QString& code, int community)
{
    if (code.size() < 4 || code.size() > MaxCodeLength)
        throw Error(QStringLiteral("A mailbox code has 4 to %1 characters").arg(MaxCodeLength));
    for (QChar c : code) {
        if (!c.isPrint() || c.isSpace())
            throw Error(QStringLiteral("A mailbox code holds no spaces or control characters"));
    }
    const QString digits = QStringLiteral("%1").arg(community, 3, 10, QLatin1Char('0'));
    if (code.mid(1, 3) != digits)
        throw Error(
            QStringLiteral("Characters 2 to 4 of the mailbox code must be the community's three digits (%1)")
                .arg(digits));
}

// Only a needed field rejects blank or whitespace-only text. The length is counted untrimmed, in
// UTF-16 units.
void checkText(const QString& what, const QString& value, int maxLength, bool needed)
{
    if (needed && value.trimmed().isEmpty())
        throw Error(QStringLiteral("The %1 may not be empty").arg(what));
    if (value.size() > maxLength)
        throw Error(QStringLiteral("The %1 has %2 characters; at most %3 fit")
                        .arg(what)
                        .arg(value.size())
                        .arg(maxLength));
}

void checkPassword(const QString& password)
{
    if (password.size() < MinPasswordLength)
        throw Error(QStringLiteral("A password has at least %1 characters").arg(MinPasswordLength));
}

// Accepts exactly one upper-case letter; "c" or "CR" fail.
void checkMessageType(const QString& type)
{
    static const QStringList letters = {QStringLiteral("C"), QStringLiteral("R"), QStringLiteral("N"),
                                        QStringLiteral("A")};
    if (!letters.contains(type))
        throw Error(QStringLiteral("The type is one of the letters C, R, N and A"));
}

void checkEmail(const QString& address)
{
    if (const QString problem = mailAddressProblem(address); !problem.isEmpty())
        throw Error(QStringLiteral("Not a usable e-mail address: %1").arg(problem));
}

// Returns the file still open at its start, because peek reads the five magic bytes without
// consuming them. The checks run in order: readable, size within MaxPdfBytes, PDF header, then a
// file name at most 12 characters shorter than MaxDocumentNameLength.
std::unique_ptr<QFile> openPdf(const QString& path)
{
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("Cannot read %1: %2").arg(path, file->errorString()));
    if (file->size() > MaxPdfBytes)
        throw Error(QStringLiteral("%1 is larger than %2 MiB").arg(path).arg(MaxPdfBytes >> 20));
    if (file->peek(5) != "%PDF-")
        throw Error(QStringLiteral("%1 is not a PDF file").arg(path));
    if (QFileInfo(path).fileName().size() > MaxDocumentNameLength - 12)
        throw Error(QStringLiteral("The document's file name is too long; at most %1 characters fit")
                        .arg(MaxDocumentNameLength - 12));
    return file;
}

} // namespace Validation

} // namespace msgserver

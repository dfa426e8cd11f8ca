/*
 * Checks an e-mail address in a fixed order: emptiness, total length, the position of the last @,
 * the local part against a dot-separated atom pattern, then the domain label by label. It returns
 * the first problem found as text, or an empty string when every check passes; mailDomain splits
 * at the same last @.
 */
#include "messageserver/mail/MailAddress.h"

#include <QRegularExpression>
#include <QStringList>

namespace msgserver {

namespace {

constexpr int MaxAddress = 254;
constexpr int MaxLocalPart = 64;

bool validLocalPart(const QString& local)
{
    // RFC 5322's atext, in dot-separated runs.
    static const QRegularExpression atoms(
        QStringLiteral("^[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*$"));
    // Each dot must sit between two non-empty runs, so leading, trailing or doubled dots fail:
    // "a..b" is refused.
    return local.size() <= MaxLocalPart && atoms.match(local).hasMatch();
}

bool validDomain(const QString& domain)
{
    // A label is 1 to 63 letters, digits or hyphens, neither starting nor ending with a hyphen.
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    const QStringList labels = domain.split(u'.');
    // A name without a dot fails here, and an empty label from a stray dot fails the pattern:
    // "localhost" and "a..org" are both refused.
    if (labels.size() < 2)
        return false;
    for (const QString& l : labels) {
        if (!label.match(l).hasMatch())
            return false;
    }
    return true;
}

} // namespace

QString mailAddressProblem(const QString& address)
{
    if (address.isEmpty())
        return QStringLiteral("an e-mail address may not be empty");
    if (address.size() > MaxAddress)
        return QStringLiteral("an e-mail address has at most %1 characters").arg(MaxAddress);
    // With the last @ as the split, an earlier @ lands in the local part and is refused there, as
    // @ is outside its character set.
    const qsizetype at = address.lastIndexOf(u'@');
    // At index 0 the local part would be empty; at the last index the domain would be.
    if (at <= 0 || at == address.size() - 1)
        return QStringLiteral("'%1' is not an e-mail address of the form name@domain").arg(address);
    if (!validLocalPart(address.left(at)))
        return QStringLiteral("the part before @ of '%1' holds characters that an address may not hold here "
                              "(letters, digits and !#$%&'*+/=?^_`{|}~- in runs joined by dots)")
            .arg(address);
    if (!validDomain(address.mid(at + 1)))
        return QStringLiteral("'%1' is not a domain name such as example.org").arg(address.mid(at + 1));
    return QString();
}

QString mailDomain(const QString& address)
{
    // With no @, lastIndexOf gives -1 and the whole address comes back.
    return address.mid(address.lastIndexOf(u'@') + 1);
}

} // namespace msgserver

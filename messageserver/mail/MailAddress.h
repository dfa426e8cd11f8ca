#pragma once

#include <QString>

namespace msgserver {

// E-mail addresses as the notices use them: the plain form local@domain, in
// ASCII (a relay without SMTPUTF8 takes no other), with a dot-atom local
// part and a domain of two or more labels. The empty text when the address
// is fine, else what is wrong with it, for the administrator. Nothing that
// passes can carry a line break or an SMTP command.
QString mailAddressProblem(const QString& address);

// The domain of an address that passed the check.
QString mailDomain(const QString& address);

} // namespace msgserver

/*
 * Reads and writes typed settings in INI files, with the type given as a one-letter code. Values
 * go to the file as text and are converted back on reading, and a conversion that fails throws
 * remote::Error with a Spanish message. LeerCreandoIni writes a key's default when the key is
 * missing. For the user's own settings file, a non-empty value from SettingsDefaults overrides a
 * missing or empty stored one. Writes to the user's file are skipped while AppPaths marks user
 * files read-only.
 */
#include "app/Settings.h"

#include "app/AppPaths.h"
#include "app/IniFile.h"
#include "app/SettingsDefaults.h"
#include "wire/Error.h"

#include <QDate>
#include <QLocale>
#include <limits>

namespace {

// None stands for any code not recognised; nothing is read as a value or written for it.
enum class Kind { Boolean, Date, Float, Integer, Text, None };

Kind kindOf(const QString& code)
{
    // Codes match exactly, so "b" gives None.
    if (code == u"B")
        return Kind::Boolean;
    if (code == u"D")
        return Kind::Date;
    if (code == u"F")
        return Kind::Float;
    if (code == u"I")
        return Kind::Integer;
    if (code == u"S")
        return Kind::Text;
    return Kind::None;
}

[[noreturn]] void notValid(const QString& text, const char* kind)
{
    // For example: "'abc' no es un valor entero válido".
    throw remote::Error(QStringLiteral("'%1' no es un valor %2 válido").arg(text, QString::fromUtf8(kind)));
}

bool isNumber(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

bool toBoolean(const QVariant& v)
{
    if (!v.isValid() || v.isNull())
        return false;
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    if (isNumber(v))
        return v.toDouble() != 0;
    // "TRUE" gives true, "0" gives false, "2" gives true, and "yes" throws.
    const QString text = v.toString().trimmed();
    if (text.compare(u"true", Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(u"false", Qt::CaseInsensitive) == 0)
        return false;
    bool ok = false;
    const qlonglong number = text.toLongLong(&ok);
    if (!ok)
        notValid(v.toString(), "booleano");
    return number != 0;
}

qint32 toInteger(const QVariant& v)
{
    if (!v.isValid() || v.isNull())
        return 0;
    if (v.typeId() == QMetaType::Bool)
        return v.toBool() ? 1 : 0;
    bool ok = false;
    qlonglong number = 0;
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float) {
        const double d = v.toDouble();
        // The range is checked on the double before rounding: 2.6 gives 3, while 3e9 is rejected.
        ok = d >= std::numeric_limits<qint32>::min() && d <= std::numeric_limits<qint32>::max();
        number = qRound64(d);
    } else {
        // Text must be a whole number, so "12.5" throws.
        number = v.toString().trimmed().toLongLong(&ok);
    }
    if (!ok || number < std::numeric_limits<qint32>::min() || number > std::numeric_limits<qint32>::max())
        notValid(v.toString(), "entero");
    return static_cast<qint32>(number);
}

double toFloat(const QVariant& v)
{
    if (!v.isValid() || v.isNull())
        return 0;
    if (isNumber(v))
        return v.toDouble();
    bool ok = false;
    // The C locale makes "1.5" parse under any user locale, while "1,5" throws.
    const double number = QLocale::c().toDouble(v.toString().trimmed(), &ok);
    if (!ok)
        notValid(v.toString(), "de coma flotante");
    return number;
}

QDate toDate(const QVariant& v)
{
    if (v.typeId() == QMetaType::QDate)
        return v.toDate();
    if (v.typeId() == QMetaType::QDateTime)
        return v.toDateTime().date();
    // Only the yyyy-MM-dd form is accepted; an empty or invalid value throws.
    const QDate date = QDate::fromString(v.toString().trimmed(), Qt::ISODate);
    if (!date.isValid())
        notValid(v.toString(), "de fecha");
    return date;
}

// The value as the kind says, for returning to the caller.
QVariant convert(Kind kind, const QVariant& v)
{
    switch (kind) {
    case Kind::Boolean:
        return toBoolean(v);
    case Kind::Date:
        return toDate(v);
    case Kind::Float:
        return toFloat(v);
    case Kind::Integer:
        return toInteger(v);
    case Kind::Text:
        return v.toString();
    case Kind::None:
        break;
    }
    return QVariant();
}

// The value as it is written to the file; the forms read back by convert().
QString toText(Kind kind, const QVariant& v)
{
    switch (kind) {
    case Kind::Boolean:
        // Read back by toBoolean without regard to case.
        return toBoolean(v) ? QStringLiteral("True") : QStringLiteral("False");
    case Kind::Date:
        return toDate(v).toString(Qt::ISODate);
    case Kind::Float:
        // Seventeen significant digits read back as the same double: 0.1 is written
        // "0.10000000000000001".
        return QLocale::c().toString(toFloat(v), 'g', 17);
    case Kind::Integer:
        return QString::number(toInteger(v));
    case Kind::Text:
        return v.toString();
    case Kind::None:
        break;
    }
    return QString();
}

// For the user's own settings file, a key that it lacks or holds empty takes
// its value from the default files. The creating read's empty value must not
// hide it, so they are looked at before that write.
std::optional<QString> defaultFor(const QString& file, const QString& section, const QString& key,
                                  const std::optional<QString>& stored)
{
    if (stored && !stored->isEmpty())
        return std::nullopt;
    // Paths are compared as strings, so the user's file reached by another spelling gets no
    // defaults.
    if (file != AppPaths::settingsFile())
        return std::nullopt;
    return SettingsDefaults::value(section, key);
}

bool writable(const QString& file)
{
    // Only the user's settings file is protected; other files are written even in read-only mode.
    return !AppPaths::userFilesReadOnly() || file != AppPaths::settingsFile();
}

} // namespace

QVariant LeerCreandoIni(const QString& Tipo, const QString& Fichero, const QString& seccion,
                        const QString& identificador, const QVariant& ValorPorDefecto)
{
    // With an empty name, the caller's default comes back as given, unconverted.
    if (Fichero.isEmpty() || seccion.isEmpty() || identificador.isEmpty())
        return ValorPorDefecto;
    const Kind kind = kindOf(Tipo);
    std::optional<QString> stored = IniFile::read(Fichero, seccion, identificador);
    // Looked up before the write below, which would otherwise leave the key non-empty and hide the
    // default.
    const std::optional<QString> systemValue = defaultFor(Fichero, seccion, identificador, stored);
    if (!stored && kind != Kind::None) {
        const QString text = toText(kind, ValorPorDefecto);
        if (writable(Fichero))
            IniFile::write(Fichero, seccion, identificador, text);
        // Set even when the write was skipped, so a read-only check still sees the default.
        stored = text;
    }
    if (kind == Kind::None)
        return QVariant();
    // The default file wins: with "I", caller default 5 and a system value "7" for a missing key,
    // "5" is written and 7 is returned.
    const QString text = systemValue.value_or(stored.value_or(QString()));
    if (kind == Kind::Text)
        return text.isEmpty() ? ValorPorDefecto : QVariant(text);
    return convert(kind, text.isEmpty() ? ValorPorDefecto : QVariant(text));
}

QString LeerIni(const QString& Fichero, const QString& seccion, const QString& identificador)
{
    if (Fichero.isEmpty() || seccion.isEmpty() || identificador.isEmpty())
        return QString();
    const std::optional<QString> stored = IniFile::read(Fichero, seccion, identificador);
    // Gives the same text as the typed read, but writes nothing and converts nothing.
    return defaultFor(Fichero, seccion, identificador, stored).value_or(stored.value_or(QString()));
}

void GrabarIni(const QString& Tipo, const QString& Fichero, const QString& seccion,
               const QString& identificador, const QVariant& Valor)
{
    const Kind kind = kindOf(Tipo);
    // Float values and unknown codes are dropped without notice.
    if (kind == Kind::None || kind == Kind::Float)
        return;
    const QString text = toText(kind, Valor);
    if (writable(Fichero))
        IniFile::write(Fichero, seccion, identificador, text);
}

/*
 * Builds a demonstration data set inside one database transaction: the administrator, two
 * communities, one mailbox for each entry of the owner table and, for each mailbox, one message
 * for each entry of the message table. A message that names a document gets a small PDF drawn with
 * QPdfWriter, showing the owner and property, and a message flagged as read also gets a journal
 * entry. fillDemo returns each mailbox's code, plain password and owner, so the caller can show
 * them.
 */
#include "messageserver/admin/DemoData.h"

#include "messageserver/core/PasswordHasher.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

namespace msgserver {

namespace {

// One sample message, copied into every owner's mailbox; daysAgo sets its age, and toEveryone
// leaves the property empty instead of using the owner's.
struct DemoMessage {
    int daysAgo;
    const char* type;
    const char* subject;
    const char* body;
    const char* document; // file name of a generated PDF, or nullptr
    bool toEveryone;
    bool read;
};

const DemoMessage demoMessages[] = {
    {2, "N", "Corte de agua el martes por la mañana",
     "Les informamos de que el martes, de 9:00 a 13:00, se cortará el suministro de agua por la sustitución "
     "de la "
     "válvula general. Disculpen las molestias.",
     nullptr, true, false},
    {4, "R", "Recibo de cuota ordinaria de diciembre",
     "Adjuntamos el recibo de la cuota ordinaria de diciembre, que se cargará en su cuenta el día 5.",
     "recibo_diciembre.pdf", false, false},
    {9, "A", "Acta de la junta extraordinaria de noviembre",
     "Adjuntamos el acta de la junta extraordinaria celebrada el pasado 20 de noviembre, en la que se aprobó "
     "la "
     "reparación de la cubierta.",
     "acta_junta_extraordinaria.pdf", true, false},
    {15, "C", "Estado de cuentas del tercer trimestre",
     "Les remitimos el estado de cuentas de la comunidad correspondiente al tercer trimestre del año.",
     "cuentas_3T.pdf", true, true},
    {21, "N", "Revisión anual de los extintores",
     "La empresa de mantenimiento revisará los extintores de todos los portales el próximo jueves.", nullptr,
     true, true},
    {33, "R", "Recibo de cuota ordinaria de noviembre",
     "Adjuntamos el recibo de la cuota ordinaria de noviembre.", "recibo_noviembre.pdf", false, true},
    {40, "N", "Limpieza de garajes",
     "El lunes se limpiarán las plazas de garaje. Rogamos retiren los vehículos "
     "antes de las 8:00.",
     nullptr, true, false},
    {48, "C", "Presupuesto de la reparación de la cubierta",
     "Adjuntamos los tres presupuestos recibidos para la reparación de la cubierta, que se votarán en la "
     "próxima "
     "junta.",
     "presupuestos_cubierta.pdf", true, true},
    {63, "R", "Recibo de cuota ordinaria de octubre",
     "Adjuntamos el recibo de la cuota ordinaria de octubre.", "recibo_octubre.pdf", false, true},
    {70, "A", "Convocatoria de junta ordinaria",
     "Se convoca a todos los propietarios a la junta ordinaria que tendrá lugar en el salón social.",
     "convocatoria_junta.pdf", true, true},
    {85, "N", "Horario de la piscina en septiembre",
     "Durante septiembre la piscina abrirá de 11:00 a 20:00, salvo los lunes por mantenimiento.", nullptr,
     true, true},
    {94, "R", "Recibo de cuota ordinaria de septiembre",
     "Adjuntamos el recibo de la cuota ordinaria de septiembre.", "recibo_septiembre.pdf", false, false},
    {120, "C", "Liquidación del ejercicio anterior",
     "Adjuntamos la liquidación definitiva del ejercicio anterior aprobada en junta.", "liquidacion.pdf",
     true, true},
    {150, "N", "Sustitución del portero automático",
     "Se sustituirá el portero automático del portal 2. Durante la instalación el acceso será manual.",
     nullptr, true, true},
};

struct DemoOwner {
    const char* code;
    const char* password;
    const char* owner;
    const char* property;
};

// fillDemo reads characters 1 to 3 of each code as a number and passes it to addMailbox as the
// mailbox's second field, so "A0870001" gives 87 and "B0120001" gives 12, the numbers of the two
// communities it adds.
const DemoOwner demoOwners[] = {
    {"A0870001", "almendro1", "María López García", "Portal 1 - 2ºA"},
    {"A0870002", "almendro2", "José Martín Ruiz", "Portal 1 - 3ºB"},
    {"A0870003", "almendro3", "Carmen Sánchez Vidal", "Portal 2 - Bajo C"},
    {"B0120001", "pinares12", "Antonio Pérez Romero", "Casa 14"},
};

// RTF text stored as the information of community 87.
const char* communityInfo =
    "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Tahoma;}}{\\colortbl;\\red0\\green0\\blue128;}\n"
    "\\f0\\fs24{\\b\\cf1 Comunidad de Propietarios Residencial Los Almendros}\\par\n"
    "Calle de los Almendros, 12 \\endash  28040 Madrid\\par\\par\n"
    "{\\b Administraci\\'f3n:} Gestiones Tamarel, S.L.\\par\n"
    "{\\b Horario de atenci\\'f3n:} de lunes a viernes, de 9:00 a 14:00.\\par\n"
    "{\\b Tel\\'e9fono:} 910 000 000\\par\\par\n"
    "{\\i Recuerde que las juntas ordinarias se celebran en el sal\\'f3n social durante el mes de "
    "marzo.}\\par\n"
    "}";

} // namespace

QByteArray makePdf(const QString& title, const QStringList& lines)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        // The writer and the painter live in this block so that both are destroyed, which finishes
        // the PDF in the buffer, before bytes is returned.
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QPageSize::A4));
        // At 72 dots per inch one unit is one point, so the 50-point margin plus the 500-point
        // width fits inside the A4 page, which is about 595 points wide.
        writer.setResolution(72);
        writer.setTitle(title);
        writer.setCreator(QStringLiteral("tamarel-server"));
        QPainter painter(&writer);
        QFont font(QStringLiteral("DejaVu Sans"), 18, QFont::Bold);
        painter.setFont(font);
        painter.drawText(QRect(50, 50, 500, 40), Qt::AlignLeft | Qt::TextWordWrap, title);
        font.setPointSize(11);
        font.setBold(false);
        painter.setFont(font);
        int y = 110;
        for (const QString& line : lines) {
            const QRect box(50, y, 500, 200);
            // Each line wraps within 500 points, and the next one starts below the height this one
            // actually used plus a 12-point gap; e.g. a wrapped height of 28 moves y from 110 to
            // 150.
            const QRect used = painter.boundingRect(box, Qt::AlignLeft | Qt::TextWordWrap, line);
            painter.drawText(box, Qt::AlignLeft | Qt::TextWordWrap, line);
            y += used.height() + 12;
        }
    }
    return bytes;
}

static void addDemoMessages(Database& db)
{
    // Read once for the whole run, so every owner's copy of a message gets the same timestamp.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const DemoOwner& o : demoOwners) {
        const QString code = QString::fromUtf8(o.code);
        int index = 0;
        for (const DemoMessage& m : demoMessages) {
            ++index;
            NewMessage message;
            message.mailbox = code;
            message.subject = QString::fromUtf8(m.subject);
            message.body = QString::fromUtf8(m.body);
            // Each message is shifted back ten more minutes per position in the table; e.g. the
            // third entry, 9 days old, is dated 9 days and 30 minutes before now.
            message.generated = now.addDays(-m.daysAgo).addSecs(-index * 600);
            message.type = QString::fromLatin1(m.type);
            message.property = m.toEveryone ? QString() : QString::fromUtf8(o.property);
            message.employee = QStringLiteral("Lucía Gómez");
            QByteArray pdf;
            // Declared outside the if so that it lives until publish has read the PDF through the
            // pointer that DocumentSource holds.
            QBuffer buffer(&pdf);
            std::optional<DocumentSource> document;
            if (m.document) {
                pdf = makePdf(message.subject, {QString::fromUtf8(o.owner), QString::fromUtf8(o.property),
                                                message.body, QStringLiteral("Gestiones Tamarel, S.L.")});
                buffer.open(QIODevice::ReadOnly);
                document = DocumentSource{QString::fromLatin1(m.document), &buffer};
            }
            // Published to this one mailbox; the first returned number is the one the journal
            // entry refers to.
            const int number = db.publish({code}, message, document).first();
            if (m.read)
                db.addJournalEntry(1, number, code, QStringLiteral("demo"));
        }
    }
}

QList<DemoMailbox> fillDemo(Database& db)
{
    QList<DemoMailbox> created;
    // All or nothing: a demo that failed half way can simply be run again.
    db.transaction([&] {
        db.setAdministrator(QStringLiteral("Gestiones Tamarel, S.L."),
                            QStringLiteral("Administración de fincas desde 1998."));
        db.addCommunity(87, QStringLiteral("Residencial Los Almendros"), QString::fromUtf8(communityInfo));
        db.addCommunity(
            12, QStringLiteral("Urbanización Los Pinares"),
            QStringLiteral("Urbanización Los Pinares, 40 viviendas unifamiliares.\nAdministración: "
                           "Gestiones Tamarel, S.L."));
        for (const DemoOwner& o : demoOwners) {
            const QString code = QString::fromUtf8(o.code);
            db.addMailbox({code, code.mid(1, 3).toInt(), QString::fromUtf8(o.owner), QStringLiteral("es"),
                           PasswordHasher::hash(QString::fromUtf8(o.password))});
            // The plain password goes only into the returned list; the database stores the
            // PasswordHasher hash.
            created.append({code, QString::fromUtf8(o.password), QString::fromUtf8(o.owner)});
        }
        addDemoMessages(db);
    });
    return created;
}

} // namespace msgserver

#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

// The program's pictures, drawn as SVG in this folder and rendered to PNG at
// build time.
namespace Assets {

// The picture at one of the sizes rendered for it, with its transparency.
QPixmap pixmap(const QString& name, const QSize& size);
QIcon icon(const QString& name, const QSize& size);

// Makes the windows' typeface available where the system lacks it: Wine's
// free Tahoma (its regular face), when installed. Safe to call more than once.
void registerFonts();

} // namespace Assets

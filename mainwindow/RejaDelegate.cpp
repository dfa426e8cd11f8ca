#include "mainwindow/RejaDelegate.h"

#include "mainwindow/Theme.h"

RowLook rowLookFor(qint64 numAccesos, int recNo, bool current)
{
    RowLook look;
    const bool read = numAccesos > 0;
    look.text = read ? Theme::windowText : Theme::red;
    look.bold = !read;
    if (current)
        look.background = Theme::currentRow;
    else
        look.background = recNo % 2 == 1 ? Theme::oddRow : Theme::evenRow;
    return look;
}

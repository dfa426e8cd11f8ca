/*
 * Keeps one updater per bound control and runs them all, in the order they were bound, whenever
 * the data source reports a change.
 */
#include "mainwindow/DataBindings.h"

#include "remote/ClientDataSet.h"

#include <QLineEdit>
#include <QPlainTextEdit>

DataBindings::DataBindings(remote::DataSource& source, QObject* parent) : QObject(parent)
{
    connect(&source, &remote::DataSource::dataChanged, this, &DataBindings::refresh);
}

void DataBindings::bind(QLineEdit* edit, remote::Field* field)
{
    edit->setReadOnly(true);
    bind([edit, field] {
        edit->setText(field->displayText());
        // Back to the start, so a text longer than the box shows its beginning.
        edit->setCursorPosition(0);
    });
}

void DataBindings::bind(QPlainTextEdit* memo, remote::Field* field)
{
    memo->setReadOnly(true);
    bind([memo, field] { memo->setPlainText(field->asString()); });
}

void DataBindings::bind(std::function<void()> updater)
{
    m_updaters.append(std::move(updater));
}

void DataBindings::refresh()
{
    for (const auto& update : m_updaters)
        update();
}

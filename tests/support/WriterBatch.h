#pragma once

#include "messageserver/core/WriteQueue.h"

#include <QString>
#include <QStringList>
#include <exception>
#include <future>
#include <memory>
#include <vector>

// The server's writer driven by a test: writes that share one batch.
namespace WriterBatch {

inline QString errorText(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("no error");
}

// Runs `writes` as one batch of the writer, queued while it holds a write of
// its own: what each one's error says, or an empty text.
inline QStringList errorsOfOneBatch(msgserver::WriteQueue& writer,
                                    const QList<msgserver::WriteQueue::Work>& writes)
{
    std::promise<void> started;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    writer.submit([&started, opened](msgserver::Database&) {
        started.set_value();
        opened.wait();
    });
    started.get_future().wait();
    std::vector<std::future<std::exception_ptr>> outcomes;
    for (const msgserver::WriteQueue::Work& work : writes) {
        auto done = std::make_shared<std::promise<std::exception_ptr>>();
        outcomes.push_back(done->get_future());
        writer.submit(work, [done](std::exception_ptr error) { done->set_value(error); });
    }
    gate.set_value();
    QStringList errors;
    for (auto& outcome : outcomes) {
        const std::exception_ptr error = outcome.get();
        errors << (error ? errorText(error) : QString());
    }
    return errors;
}

} // namespace WriterBatch

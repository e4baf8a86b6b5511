#include "Tracking/NorvexTracker/Tracker/ReadAhead_p.h"

#include <algorithm>
#include <utility>

namespace Norvex::Tracking {

ReadAhead::ReadAhead(PackageFiller& filler)
    : m_filler(filler)
{
}

ReadAhead::~ReadAhead()
{
    Stop();
}

void ReadAhead::Start(const QStringList& names, const QString& prefix)
{
    Stop();
    m_names = names;
    m_prefix = prefix;
    if (m_names.isEmpty())
        return;
    const int threads = std::min(Threads, static_cast<int>(m_names.size()));
    for (int i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { Run(); });
}

void ReadAhead::Stop()
{
    {
        const std::lock_guard<std::mutex> hold(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    for (std::thread& thread : m_threads)
        thread.join();
    m_threads.clear();
    // The locks of what was taken ahead go with it.
    m_taken.clear();
    m_carried.reset();
    m_names.clear();
    m_prefix.clear();
    m_claimed = 0;
    m_handed = 0;
    m_stop = false;
}

bool ReadAhead::IsUsedUp()
{
    const std::lock_guard<std::mutex> hold(m_mutex);
    return !m_carried && m_handed >= m_names.size();
}

void ReadAhead::Run()
{
    std::unique_lock<std::mutex> hold(m_mutex);
    for (;;) {
        m_changed.wait(hold, [this] {
            return m_stop || m_claimed >= m_names.size() || m_claimed < m_handed + Window;
        });
        if (m_stop || m_claimed >= m_names.size())
            return;
        const int index = m_claimed++;
        const QString path = m_prefix + m_names.at(index);
        hold.unlock();
        PackageFiller::Document document;
        const bool taken = m_filler.Take(path, document);
        hold.lock();
        if (taken)
            m_taken.emplace(index, std::move(document));
        else
            m_taken.emplace(index, std::nullopt);
        m_changed.notify_all();
    }
}

bool ReadAhead::Take(PackageFiller::Document& document)
{
    std::unique_lock<std::mutex> hold(m_mutex);
    while (m_handed < m_names.size()) {
        m_changed.wait(hold, [this] { return m_taken.count(m_handed) != 0; });
        auto entry = m_taken.extract(m_handed);
        ++m_handed;
        m_changed.notify_all(); // room for one more ahead
        if (entry.mapped()) {
            document = std::move(*entry.mapped());
            return true;
        }
    }
    return false;
}

bool ReadAhead::Fill(PackageFiller::Package& filled)
{
    PackageFiller::Package package;
    for (;;) {
        PackageFiller::Document document;
        if (m_carried) {
            document = std::move(*m_carried);
            m_carried.reset();
        } else if (!Take(document)) {
            break;
        }
        if (!PackageFiller::Add(package, document)) {
            m_carried = std::move(document);
            break;
        }
        if (PackageFiller::IsFull(package))
            break;
    }
    filled = std::move(package);
    return !filled.text.isEmpty();
}

} // namespace Norvex::Tracking

// A scratch folder for the publisher's System V segments: the three key files, their
// configuration lines, a look at the segments they name, and the clean-up of both the
// segments and the folder (segments outlive their processes, so a test must remove them).
#pragma once

#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mdfeed/mdshm.h"

class ShmScratch {
public:
    // Makes /tmp/mdfeed-<name>-XXXXXX with the key files key_e (table), key_f (ring) and
    // key_s (companion). A key is made of a file's inode number modulo 65536 (ftok), so a new
    // file can name the segment of another test's file that runs beside this one: such a
    // folder is dropped for another, until no key of this one names a segment already. The
    // dropped folders stay until one is found: removed at once, their inodes (hence their
    // keys) would come straight back to the next try.
    explicit ShmScratch(const std::string& name) {
        std::vector<std::string> dropped;
        for (int attempt = 0; attempt < 50 && m_dir.empty(); ++attempt) {
            std::string tmpl = "/tmp/mdfeed-" + name + "-XXXXXX";
            if (mkdtemp(tmpl.data()) == nullptr) break;
            m_dir = tmpl;
            m_tableKey = m_dir + "/key_e";
            m_ringKey = m_dir + "/key_f";
            m_companionKey = m_dir + "/key_s";
            for (const std::string& key : {m_tableKey, m_ringKey, m_companionKey}) std::ofstream(key).put('\n');
            if (KeysAreFree()) break;
            dropped.push_back(m_dir);
            m_dir.clear();
        }
        for (const std::string& dir : dropped) {
            const int ignored = system(("rm -rf '" + dir + "'").c_str());
            (void)ignored;
        }
    }
    ~ShmScratch() { Remove(); }
    ShmScratch(const ShmScratch&) = delete;
    ShmScratch& operator=(const ShmScratch&) = delete;

    bool Ok() const { return !m_dir.empty(); }
    const std::string& Dir() const { return m_dir; }
    const std::string& TableKey() const { return m_tableKey; }
    const std::string& RingKey() const { return m_ringKey; }
    const std::string& CompanionKey() const { return m_companionKey; }
    // The configuration lines that point the publisher at the three key files.
    std::string KeyLines() const {
        return "shm_table_key_file = " + m_tableKey + "\nshm_ring_key_file = " + m_ringKey +
               "\nshm_companion_key_file = " + m_companionKey + "\n";
    }

    // The segment a key file names, or -1.
    static int SegmentId(const std::string& keyFile) {
        const key_t key = ftok(keyFile.c_str(), MDSHM_PROJECT_ID);
        return key == -1 ? -1 : shmget(key, 0, 0);
    }
    // The segment attached read-only, or nullptr.
    template <typename T>
    static T* Attach(const std::string& keyFile) {
        const int id = SegmentId(keyFile);
        if (id == -1) return nullptr;
        void* p = shmat(id, nullptr, SHM_RDONLY);
        return p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<T*>(p);
    }

    // Removes the segments whose keys derive from a table key file: the companion's (when no
    // file of its own is named) and the tape's.
    static void RemoveDerived(const std::string& tableKeyFile) {
        for (int project : {MDSHM_COMPANION_PROJECT_ID, MDSHM_TAPE_PROJECT_ID}) {
            const key_t key = ftok(tableKeyFile.c_str(), project);
            const int id = key == -1 ? -1 : shmget(key, 0, 0);
            if (id != -1) shmctl(id, IPC_RMID, nullptr);
        }
    }

    // Removes the three segments (once every attachment is gone) and the folder; true when the
    // folder is gone. Safe to call twice.
    bool Remove() {
        if (m_dir.empty()) return true;
        for (const std::string& key : {m_tableKey, m_ringKey, m_companionKey}) {
            const int id = SegmentId(key);
            if (id != -1) shmctl(id, IPC_RMID, nullptr);
        }
        RemoveDerived(m_tableKey);
        const bool removed = system(("rm -rf '" + m_dir + "'").c_str()) == 0;
        m_dir.clear();
        return removed;
    }

private:
    // Every key a publisher of these files uses (table, ring, companion, and the tape's and
    // a derived companion's from the table key file) names no segment, and no two are equal.
    bool KeysAreFree() const {
        const std::pair<const std::string*, int> uses[] = {{&m_tableKey, MDSHM_PROJECT_ID},
                                                           {&m_ringKey, MDSHM_PROJECT_ID},
                                                           {&m_companionKey, MDSHM_PROJECT_ID},
                                                           {&m_tableKey, MDSHM_COMPANION_PROJECT_ID},
                                                           {&m_tableKey, MDSHM_TAPE_PROJECT_ID}};
        std::set<key_t> keys;
        for (const auto& [file, project] : uses) {
            const key_t key = ftok(file->c_str(), project);
            if (key == -1 || !keys.insert(key).second || shmget(key, 0, 0) != -1) return false;
        }
        return true;
    }

    std::string m_dir, m_tableKey, m_ringKey, m_companionKey;
};

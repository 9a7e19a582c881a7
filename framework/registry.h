// The platform's registry: a tree of keys, each holding named string,
// DWORD and binary values, kept in one file per user.
//
// Where it lives: $URVO_REGISTRY if set, else $XDG_CONFIG_HOME/urvo/registry,
// else $HOME/.config/urvo/registry; with none of them set there is no
// default (never the working directory, where anyone could plant one): the
// store then refuses every change and finds nothing. A program or a test
// can point the process at another file with CRegistry::Instance().Open(path)
// before it registers or creates anything.
//
// Several registries in one process: the framework's own users (the mapper,
// registration, module loading) go through CRegistry::Current(), which is
// the store a CScope has bound to the calling thread, else Instance(). A
// filter graph keeps the store that was current when it was made and binds
// it while it looks for filters, so two graphs with two stores can be built
// and run side by side.
//
// Key paths use backslashes ("CLSID\{...}\InprocServer32") and compare
// case-insensitively, as the platform's do; value names too. The empty
// name is the key's default value.
//
// Every change is written through at once with an atomic replace (a temp
// file in the same folder, then rename), so a crash leaves either the old
// file or the new one. A file that cannot be parsed is never overwritten:
// the store reports why (LastError) and refuses changes until it is
// reopened, so a damaged registry loses nothing more.
//
// Thread safety: any number of readers and writers in one process; readers
// share a lock, writers take it alone. Two processes writing at once may
// lose one another's change (last rename wins), which registration tools
// run one at a time never do.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "framework/wintypes.h"

constexpr uint32_t ERROR_BADDB = 1009;
constexpr uint32_t ERROR_CANTWRITE = 1013;

enum REG_VALUE_TYPE : DWORD { REG_SZ = 1, REG_BINARY = 3, REG_DWORD = 4 };

struct REGVALUE {
  REG_VALUE_TYPE dwType = REG_SZ;
  std::string strValue;      // REG_SZ, UTF-8
  DWORD dwValue = 0;         // REG_DWORD
  std::vector<BYTE> abData;  // REG_BINARY
};

class CRegistry {
 public:
  // The process-wide store, opened at the default location on first use.
  static CRegistry &Instance();
  // The store bound to this thread by the innermost live CScope, else Instance().
  static CRegistry &Current();
  // "" when no environment variable names a location.
  static std::string DefaultPath();

  // Binds a store to the calling thread for its lifetime (null binds
  // Instance()); scopes nest. The store must outlive the scope.
  class CScope {
   public:
    explicit CScope(CRegistry *pRegistry);
    ~CScope();
    CScope(const CScope &) = delete;
    CScope &operator=(const CScope &) = delete;

   private:
    CRegistry *m_pPrevious;
  };

  CRegistry();
  CRegistry(const CRegistry &) = delete;
  CRegistry &operator=(const CRegistry &) = delete;

  // Points the store at a file and loads it. A missing file is an empty
  // registry (created on the first change); an unreadable or corrupt one
  // fails with the reason in LastError().
  HRESULT Open(const std::string &path);
  std::string Path() const;
  std::string LastError() const;

  // Creates the key and its parents.
  HRESULT CreateKey(const std::string &key);
  // Removes the key with everything below it; S_FALSE when it was absent.
  HRESULT DeleteKey(const std::string &key);
  bool KeyExists(const std::string &key) const;
  // Names of the direct subkeys, in sorted order.
  HRESULT EnumKeys(const std::string &key, std::vector<std::string> *pNames) const;

  HRESULT SetString(const std::string &key, const std::string &name, const std::string &value);
  HRESULT SetDword(const std::string &key, const std::string &name, DWORD value);
  HRESULT SetBinary(const std::string &key, const std::string &name, const BYTE *pData, size_t cb);
  HRESULT DeleteValue(const std::string &key, const std::string &name);

  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when the key or value is
  // absent, E_INVALIDARG (type mismatch) when it has another type.
  HRESULT GetValue(const std::string &key, const std::string &name, REGVALUE *pValue) const;
  HRESULT GetString(const std::string &key, const std::string &name, std::string *pValue) const;
  HRESULT GetDword(const std::string &key, const std::string &name, DWORD *pValue) const;
  HRESULT GetBinary(const std::string &key, const std::string &name, std::vector<BYTE> *pValue) const;

  // Changes made between BeginBatch and the matching EndBatch (batches
  // nest) are written once, at the end, instead of one file replace each:
  // registering a module sets dozens of values. EndBatch returns the
  // result of that one write.
  void BeginBatch();
  HRESULT EndBatch();
  class CBatch {
   public:
    explicit CBatch(CRegistry &r) : m_r(r) { m_r.BeginBatch(); }
    ~CBatch() {
      if (!m_bEnded) m_r.EndBatch();
    }
    HRESULT End() {
      m_bEnded = true;
      return m_r.EndBatch();
    }
    CBatch(const CBatch &) = delete;
    CBatch &operator=(const CBatch &) = delete;

   private:
    CRegistry &m_r;
    bool m_bEnded = false;
  };

 private:
  struct CKey {
    std::string m_strName;  // as first written
    std::map<std::string, std::pair<std::string, REGVALUE>> m_Values;  // folded name -> (name, value)
  };

  void EnsureOpen() const;
  HRESULT LoadLocked(const std::string &path);
  HRESULT SaveLocked();
  HRESULT CheckWritableLocked();
  CKey &MakeKeyLocked(const std::string &key);
  HRESULT SetValueLocked(const std::string &key, const std::string &name, REGVALUE value);

  mutable std::shared_mutex m_lock;
  mutable bool m_bOpened = false;
  bool m_bCorrupt = false;
  std::string m_strPath;
  std::string m_strError;
  std::map<std::string, CKey> m_Keys;  // folded full path -> key
  int m_nBatch = 0;       // open batches
  bool m_bDirty = false;  // a change waits for the end of the batch
};

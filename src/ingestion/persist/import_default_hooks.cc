// Which groups the import calls by default. A group that lands is wired in
// here.
#include "ingestion/persist/import_hooks.h"
#include "ingestion/persist/rare_event_tables.h"

namespace zarvo::ingestion::persist {

ImportHooks default_import_hooks() {
  ImportHooks hooks;
  hooks.write_rare_events = [](const ImportTxContext& c) -> Status {
    return persist_video_rare_events_with_tx(c.tx, c.video_id, c.scope.source_segment,
                                             c.snapshot.rare_events, c.snapshot.rare_event_summary);
  };
  return hooks;
}

}  // namespace zarvo::ingestion::persist

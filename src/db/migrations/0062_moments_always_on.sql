-- moments always on
-- Triage is no longer opt-in: switch it on everywhere and queue a full rescore for
-- videos that never had one. The right-hand sides all read the pre-update row.
UPDATE video_moment_triage_settings
SET enabled = 1,
    updated_at = CURRENT_TIMESTAMP,
    status = CASE WHEN status = 'disabled' THEN 'dirty' ELSE status END,
    dirty_full = CASE WHEN status = 'disabled' THEN 1 ELSE dirty_full END,
    dirty_from_time = CASE WHEN status = 'disabled' THEN NULL ELSE dirty_from_time END,
    dirty_to_time = CASE WHEN status = 'disabled' THEN NULL ELSE dirty_to_time END;

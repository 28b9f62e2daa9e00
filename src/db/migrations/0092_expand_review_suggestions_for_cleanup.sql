-- expand review suggestions for cleanup
-- SQLite cannot widen a CHECK in place: move the table aside, recreate, copy, drop.
-- No other table references review_suggestions, so the rename rewrites no foreign key.
ALTER TABLE review_suggestions RENAME TO review_suggestions_old;
CREATE TABLE review_suggestions (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    target_id TEXT REFERENCES review_targets(id) ON DELETE SET NULL,
    kind TEXT NOT NULL CHECK (kind IN ('quiet', 'pause', 'retake', 'low_signal', 'boundary', 'mismatch')),
    action TEXT NOT NULL CHECK (action IN ('remove', 'inspect')),
    confidence REAL,
    reason TEXT,
    estimated_seconds_saved REAL,
    fingerprint TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
INSERT INTO review_suggestions (
    id, video_id, target_id, kind, action, confidence, reason, estimated_seconds_saved,
    fingerprint, created_at, updated_at)
SELECT id, video_id, target_id, kind, action, confidence, reason, NULL,
       fingerprint, created_at, updated_at
FROM review_suggestions_old;
DROP TABLE review_suggestions_old;
CREATE UNIQUE INDEX IF NOT EXISTS idx_review_suggestions_video_fingerprint ON review_suggestions(video_id, fingerprint) WHERE fingerprint IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_review_suggestions_video_kind ON review_suggestions(video_id, kind, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_review_suggestions_video_target ON review_suggestions(video_id, target_id, updated_at DESC);

-- face tracks open set
CREATE TABLE IF NOT EXISTS face_tracks (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    start_ts REAL NOT NULL,
    end_ts REAL NOT NULL,
    representative_appearance_id TEXT REFERENCES face_appearances(id) ON DELETE SET NULL,
    appearance_count INTEGER NOT NULL DEFAULT 0,
    quality_score REAL NOT NULL DEFAULT 0.0,
    embedding TEXT,
    assigned_face_id TEXT REFERENCES faces(id) ON DELETE SET NULL,
    suggested_face_id TEXT REFERENCES faces(id) ON DELETE SET NULL,
    assignment_status TEXT NOT NULL DEFAULT 'unknown',
    assignment_source TEXT NOT NULL DEFAULT 'system',
    assignment_confidence REAL,
    best_score REAL,
    second_score REAL,
    margin_score REAL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_face_tracks_video_id ON face_tracks(video_id);
CREATE INDEX IF NOT EXISTS idx_face_tracks_status ON face_tracks(assignment_status);
CREATE INDEX IF NOT EXISTS idx_face_tracks_assigned_face_id ON face_tracks(assigned_face_id);
CREATE TABLE IF NOT EXISTS face_track_members (
    track_id TEXT NOT NULL REFERENCES face_tracks(id) ON DELETE CASCADE,
    appearance_id TEXT NOT NULL UNIQUE REFERENCES face_appearances(id) ON DELETE CASCADE,
    rank_index INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (track_id, appearance_id)
);
CREATE INDEX IF NOT EXISTS idx_face_track_members_track_id ON face_track_members(track_id);
CREATE INDEX IF NOT EXISTS idx_face_track_members_appearance_id ON face_track_members(appearance_id);
CREATE TABLE IF NOT EXISTS face_identity_prototypes (
    id TEXT PRIMARY KEY,
    face_id TEXT NOT NULL REFERENCES faces(id) ON DELETE CASCADE,
    source_track_id TEXT REFERENCES face_tracks(id) ON DELETE SET NULL,
    embedding TEXT NOT NULL,
    prototype_kind TEXT NOT NULL DEFAULT 'active',
    weight REAL NOT NULL DEFAULT 1.0,
    quality_score REAL,
    sample_count INTEGER NOT NULL DEFAULT 1,
    confirmed_by_user INTEGER NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 1,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_face_identity_prototypes_face_id ON face_identity_prototypes(face_id);
CREATE INDEX IF NOT EXISTS idx_face_identity_prototypes_active ON face_identity_prototypes(active);
CREATE TABLE IF NOT EXISTS face_identity_feedback (
    id TEXT PRIMARY KEY,
    track_id TEXT NOT NULL REFERENCES face_tracks(id) ON DELETE CASCADE,
    face_id TEXT REFERENCES faces(id) ON DELETE SET NULL,
    action TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_face_identity_feedback_track_id ON face_identity_feedback(track_id);

-- migrate face embeddings to lancedb
CREATE TABLE IF NOT EXISTS face_embeddings_metadata (
  face_appearance_id TEXT PRIMARY KEY REFERENCES face_appearances(id) ON DELETE CASCADE,
  video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
  face_id TEXT,
  has_lancedb_embedding INTEGER DEFAULT 0,
  embedding_dimension INTEGER DEFAULT 512,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_face_embeddings_metadata_video_id ON face_embeddings_metadata(video_id);

CREATE INDEX idx_face_embeddings_metadata_face_id ON face_embeddings_metadata(face_id);

CREATE INDEX idx_face_embeddings_metadata_has_lancedb ON face_embeddings_metadata(has_lancedb_embedding);

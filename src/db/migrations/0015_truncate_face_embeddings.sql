-- truncate face embeddings
-- Embeddings of the previous face model cannot be compared with new ones.
UPDATE face_appearances SET embedding = '[]'
WHERE embedding IS NOT NULL AND embedding <> '';

-- migrate arcface to sface
-- ArcFace embeddings are meaningless to SFace matching, so they are cleared.
UPDATE face_appearances SET embedding = '[]'
WHERE embedding IS NOT NULL AND embedding <> '';

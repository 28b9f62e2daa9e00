-- add completed phases
ALTER TABLE videos ADD COLUMN completed_phases TEXT DEFAULT '{}';

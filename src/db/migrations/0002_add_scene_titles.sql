-- add scene titles
ALTER TABLE scenes ADD COLUMN title TEXT;

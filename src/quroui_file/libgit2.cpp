#include "quroui_file/libgit2.h"

#include <git2.h>

namespace quroui::file {

base::SharedLibrary& libgit2() {
  static base::SharedLibrary library(QUROUI_LIBGIT2_SONAME);
  return library;
}

}  // namespace quroui::file

// The functions of libgit2 the snapshots (and their tests) call. One that is
// not listed here fails to link: add it, with the number of its parameters.
QUROUI_FORWARD(::quroui::file::libgit2(), git_attr_get, 5)
QUROUI_FORWARD(::quroui::file::libgit2(), git_attr_value, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_blob_free, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_blob_lookup, 3)
QUROUI_FORWARD(::quroui::file::libgit2(), git_blob_rawcontent, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_blob_rawsize, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_branch_iterator_free, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_branch_iterator_new, 3)
QUROUI_FORWARD(::quroui::file::libgit2(), git_branch_name, 2)
QUROUI_FORWARD(::quroui::file::libgit2(), git_branch_next, 3)
QUROUI_FORWARD(::quroui::file::libgit2(), git_checkout_head, 2)
QUROUI_FORWARD(::quroui::file::libgit2(), git_commit_create, 10)
QUROUI_FORWARD(::quroui::file::libgit2(), git_commit_free, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_commit_tree, 2)
QUROUI_FORWARD(::quroui::file::libgit2(), git_config_entry_free, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_config_free, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_config_get_entry, 3)
QUROUI_FORWARD(::quroui::file::libgit2(), git_config_set_string, 3)
QUROUI_FORWARD(::quroui::file::libgit2(), git_error_last, 0)
QUROUI_FORWARD(::quroui::file::libgit2(), git_ignore_path_is_ignored, 3)
QUROUI_FORWARD(::quroui::file::libgit2(), git_index_add, 2)
QUROUI_FORWARD(::quroui::file::libgit2(), git_index_add_all, 5)
QUROUI_FORWARD(::quroui::file::libgit2(), git_index_add_bypath, 2)
QUROUI_FORWARD(::quroui::file::libgit2(), git_index_free, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_index_get_bypath, 3)
QUROUI_FORWARD(::quroui::file::libgit2(), git_index_owner, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_index_remove_bypath, 2)
QUROUI_FORWARD(::quroui::file::libgit2(), git_index_write, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_index_write_tree, 2)
QUROUI_FORWARD(::quroui::file::libgit2(), git_libgit2_init, 0)
QUROUI_FORWARD(::quroui::file::libgit2(), git_object_free, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_odb_hash, 4)
QUROUI_FORWARD(::quroui::file::libgit2(), git_oid_tostr_s, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_reference_free, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_reference_peel, 3)
QUROUI_FORWARD(::quroui::file::libgit2(), git_reference_shorthand, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_repository_commondir, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_repository_config, 2)
QUROUI_FORWARD(::quroui::file::libgit2(), git_repository_config_snapshot, 2)
QUROUI_FORWARD(::quroui::file::libgit2(), git_repository_free, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_repository_head, 2)
QUROUI_FORWARD(::quroui::file::libgit2(), git_repository_index, 2)
QUROUI_FORWARD(::quroui::file::libgit2(), git_repository_init_ext, 3)
QUROUI_FORWARD(::quroui::file::libgit2(), git_repository_is_bare, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_repository_open, 2)
QUROUI_FORWARD(::quroui::file::libgit2(), git_repository_path, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_repository_set_workdir, 3)
QUROUI_FORWARD(::quroui::file::libgit2(), git_repository_workdir, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_reset, 4)
QUROUI_FORWARD(::quroui::file::libgit2(), git_reset_default, 3)
QUROUI_FORWARD(::quroui::file::libgit2(), git_signature_free, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_signature_now, 3)
QUROUI_FORWARD(::quroui::file::libgit2(), git_status_byindex, 2)
QUROUI_FORWARD(::quroui::file::libgit2(), git_status_list_entrycount, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_status_list_free, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_status_list_new, 3)
QUROUI_FORWARD(::quroui::file::libgit2(), git_tree_entry_bypath, 3)
QUROUI_FORWARD(::quroui::file::libgit2(), git_tree_entry_filemode, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_tree_entry_free, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_tree_entry_id, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_tree_entry_type, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_tree_free, 1)
QUROUI_FORWARD(::quroui::file::libgit2(), git_tree_lookup, 3)

/*
 * Runs the factory on first request, then keeps and owns the result; a null result makes the next
 * request run it again.
 */
#include <utility>

#include "keepsake/StorageService.h"

StorageCreator::StorageCreator(std::function<Storage*(void*)> factory, void* argument)
    : instance(nullptr), factory(std::move(factory)), argument(argument) {}

StorageCreator::~StorageCreator() { delete instance; }

Storage* StorageCreator::GetInstance() {
  if (instance == nullptr) instance = factory(argument);
  return instance;
}
